// Live view: identity from /api/instrument, spectra and status from the
// event stream /api/stream, drawn on a plain canvas.
"use strict";

const $ = (id) => document.getElementById(id);
const view = { instrument: null, frame: null, status: null };

function token() {
  const m = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (m) sessionStorage.setItem("prismora-token", decodeURIComponent(m[1]));
  const typed = $("in-token").value;
  if (typed) sessionStorage.setItem("prismora-token", typed);
  return sessionStorage.getItem("prismora-token") || "";
}

function say(text, error) {
  const el = $("message");
  el.textContent = text;
  el.classList.toggle("error", !!error);
}

async function post(path, body) {
  const headers = { "Content-Type": "application/json" };
  const t = token();
  if (t) headers["Authorization"] = "Bearer " + t;
  const res = await fetch(path, { method: "POST", headers, body: JSON.stringify(body) });
  let data = {};
  try { data = await res.json(); } catch (e) { /* no body */ }
  if (!res.ok) throw new Error(data.error || res.status + " " + res.statusText);
  return data;
}

function showStatus(s) {
  view.status = s;
  const el = $("state");
  el.dataset.state = s.state;
  el.textContent = s.state === "disconnected" ? "instrument disconnected" : s.state;
  // A blank that no longer fits the settings: calibrate again (one click).
  const stale = s.calibration === "stale";
  $("calibrate").classList.toggle("needed", stale);
  if (s.message) say(s.message, s.state === "disconnected" || stale);
  else if (s.state === "collecting" && $("message").classList.contains("error")) say("");
  showSettings(s.settings);
  draw();
}

// The settings only: a reply to a request may arrive after newer news of
// the state from the stream.
function showSettings(set) {
  $("integration").textContent = (set.integration_time_us / 1000).toFixed(1) + " ms";
  $("scans").textContent = set.scans;
  $("boxcar").textContent = set.boxcar;
  const fill = (id, value) => { if (document.activeElement !== $(id)) $(id).value = value; };
  fill("in-integration", set.integration_time_us / 1000);
  fill("in-scans", set.scans);
  fill("in-boxcar", set.boxcar);
  for (const [id, on] of [["in-nonlinearity", set.nonlinearity], ["in-stray-light", set.stray_light]])
    if (document.activeElement !== $(id)) $(id).checked = !!on;
}

function showInstrument(i) {
  view.instrument = i;
  $("model").textContent = i.model;
  $("model").title = "USB id " + i.usb_id + (i.display_name ? ", shown by the library as " + i.display_name : "");
  $("serial").textContent = i.serial;
  $("mode").textContent = i.mode;
  document.title = i.model + " " + i.serial + " – Prismora live view";
  const lim = i.limits;
  $("in-integration").min = lim.integration_time_us[0] / 1000;
  $("in-integration").max = lim.integration_time_us[1] / 1000;
  $("in-scans").min = lim.scans[0];
  $("in-scans").max = lim.scans[1];
  $("in-boxcar").min = lim.boxcar[0];
  $("in-boxcar").max = lim.boxcar[1];
  $("token-box").hidden = !i.token_required;
  $("corrections").hidden = !i.corrections_available;
  showStatus(i.status);
}

function niceStep(span) {
  const raw = span / 6;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

function draw() {
  const canvas = $("plot");
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  const left = 70, right = 16, top = 14, bottom = 44;
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, w, h);
  const f = view.frame;
  ctx.font = "13px DejaVu Sans, sans-serif";
  if (!f || f.values === null) {
    ctx.fillStyle = "#6b7785";
    const text = !f ? "waiting for the first spectrum…"
      : f.calibration === "stale" ? "no values: the settings changed since the blank, calibrate again"
      : "no values until the blank is taken";
    ctx.fillText(text, left, h / 2);
    canvas.dataset.points = "0";
    if (f) canvas.dataset.sequence = String(f.sequence);
    return;
  }
  const xs = [], ys = [];
  for (let i = 0; i < f.values.length; i++) {
    const y = f.values[i];
    if (y === null || !isFinite(y) || !isFinite(f.wavelengths[i])) continue;
    xs.push(f.wavelengths[i]);
    ys.push(y);
  }
  if (xs.length < 2) return;
  let x0 = Math.min(...xs), x1 = Math.max(...xs);
  let y0 = Math.min(...ys), y1 = Math.max(...ys);
  if (y1 - y0 < 1e-9) { y0 -= 1; y1 += 1; }
  const pad = (y1 - y0) * 0.05;
  y0 -= pad; y1 += pad;
  const px = (x) => left + (x - x0) / (x1 - x0) * (w - left - right);
  const py = (y) => top + (y1 - y) / (y1 - y0) * (h - top - bottom);

  ctx.strokeStyle = "#e3e6ea";
  ctx.fillStyle = "#4a5562";
  ctx.lineWidth = 1;
  const xs0 = niceStep(x1 - x0), ys0 = niceStep(y1 - y0);
  ctx.textAlign = "center";
  for (let x = Math.ceil(x0 / xs0) * xs0; x <= x1; x += xs0) {
    ctx.beginPath(); ctx.moveTo(px(x), top); ctx.lineTo(px(x), h - bottom); ctx.stroke();
    ctx.fillText(x.toFixed(0), px(x), h - bottom + 16);
  }
  ctx.textAlign = "right";
  for (let y = Math.ceil(y0 / ys0) * ys0; y <= y1; y += ys0) {
    ctx.beginPath(); ctx.moveTo(left, py(y)); ctx.lineTo(w - right, py(y)); ctx.stroke();
    ctx.fillText(Math.abs(ys0) >= 1 ? y.toFixed(0) : y.toPrecision(3), left - 6, py(y) + 4);
  }
  ctx.textAlign = "center";
  ctx.fillText("Wavelength (nm)", left + (w - left - right) / 2, h - 8);
  ctx.save();
  ctx.translate(14, top + (h - top - bottom) / 2);
  ctx.rotate(-Math.PI / 2);
  const unit = f.unit ? " (" + f.unit + ")" : "";
  ctx.fillText((f.mode === "raw" ? "Intensity" : f.mode[0].toUpperCase() + f.mode.slice(1)) + unit, 0, 0);
  ctx.restore();

  ctx.strokeStyle = "#1f6fb2";
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  for (let i = 0; i < xs.length; i++) {
    if (i === 0) ctx.moveTo(px(xs[i]), py(ys[i]));
    else ctx.lineTo(px(xs[i]), py(ys[i]));
  }
  ctx.stroke();
  if (view.status && view.status.state === "disconnected") {
    ctx.fillStyle = "rgba(255, 255, 255, 0.6)";
    ctx.fillRect(left, top, w - left - right, h - top - bottom);
    ctx.fillStyle = "#b3261e";
    ctx.textAlign = "left";
    ctx.fillText("instrument disconnected: the last spectrum before it went away", left + 10, top + 18);
  }
  canvas.dataset.points = String(xs.length);
  canvas.dataset.sequence = String(f.sequence);
  // How much of the plot area carries the trace's colour: lets a test see
  // that something was drawn.
  const img = ctx.getImageData(left, top, w - left - right, h - top - bottom).data;
  let ink = 0;
  for (let i = 0; i < img.length; i += 4) if (img[i + 2] > 120 && img[i] < 90) ink++;
  canvas.dataset.tracePixels = String(ink);
}

function showFrame(f) {
  view.frame = f;
  $("sequence").textContent = "#" + f.sequence;
  $("timestamp").textContent = f.timestamp.replace("T", " ").replace("Z", " UTC");
  $("integration").textContent = (f.integration_time_us / 1000).toFixed(1) + " ms";
  const sat = $("saturation");
  sat.textContent = f.saturated === null ? "n/a in this mode" : f.saturated ? "SATURATED" : "none";
  sat.classList.toggle("saturated", f.saturated === true);
  draw();
}

function connectStream() {
  const es = new EventSource("/api/stream");
  es.addEventListener("spectrum", (e) => showFrame(JSON.parse(e.data)));
  es.addEventListener("status", (e) => showStatus(JSON.parse(e.data)));
  es.onerror = () => {
    $("state").dataset.state = "connecting";
    $("state").textContent = "server unreachable, retrying";
  };
}

async function start() {
  draw();
  try {
    const res = await fetch("/api/instrument", { cache: "no-store" });
    showInstrument(await res.json());
  } catch (e) {
    say("cannot read the instrument: " + e.message, true);
  }
  connectStream();

  $("settings").addEventListener("submit", async (e) => {
    e.preventDefault();
    const body = {
      integration_time_us: Math.round(Number($("in-integration").value) * 1000),
      scans: Number($("in-scans").value),
      boxcar: Number($("in-boxcar").value),
    };
    if ($("in-light").value !== "") body.light = Number($("in-light").value);
    if (view.instrument && view.instrument.corrections_available) {
      body.nonlinearity = $("in-nonlinearity").checked;
      body.stray_light = $("in-stray-light").checked;
    }
    try {
      const s = await post("/api/settings", body);
      showSettings(s.settings);
      if (s.calibration === "stale") say(s.message, true);
      else say("settings applied");
    } catch (err) {
      say(err.message, true);
    }
  });
  $("calibrate").addEventListener("click", async () => {
    $("calibrate").disabled = true;
    say("calibrating…");
    try {
      showSettings((await post("/api/calibrate", {})).settings);
      say("calibrated");
    } catch (err) {
      say(err.message, true);
    } finally {
      $("calibrate").disabled = false;
    }
  });
}

start();
