// Live view: identity from /api/instrument, spectra and status from the
// event stream /api/stream, drawn on a plain canvas.  The plot zooms by
// dragging (double-click resets), reads out the point under the pointer,
// marks the band and saturated pixels, and can show the last blank's dark
// and reference traces (/api/calibration).  The spectrum shown is saved
// through /api/export, in the files the command-line tool writes.
"use strict";

const $ = (id) => document.getElementById(id);
const view = {
  instrument: null, frame: null, status: null, blank: null,
  calibrating: false,  // this page's calibration request is running
  zoom: null,      // {x0, x1, y0, y1 (null: the Y scale's)} in data units
  drag: null,      // {x, y, cx, cy}: where a drag began, where it is (canvas pixels)
  cursor: null,    // canvas x of the pointer
  area: null,      // the plot area and scales of the last drawing
};
const kModeNames = { raw: "raw counts", absorbance: "absorbance", transmittance: "transmittance",
  intensity: "relative intensity" };
const kAxisNames = { raw: "Counts", absorbance: "Absorbance (AU)", transmittance: "Transmittance (%)",
  intensity: "Relative intensity" };
const kUnits = { raw: "counts", absorbance: "AU", transmittance: "%", intensity: "" };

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

function ms(us) {
  const v = us / 1000;
  return (Number.isInteger(v) ? v.toFixed(0) : v.toFixed(1)) + " ms";
}

// Calibration steps as the status message names them while they run.
function stepOf(message) {
  if (/^dark/.test(message)) return "dark";
  if (/^search/.test(message)) return "search";
  if (/^reference/.test(message)) return "reference";
  if (/traces/.test(message)) return "traces";
  return "";
}

function showStatus(s) {
  view.status = s;
  const el = $("state");
  el.dataset.state = s.state;
  el.textContent = s.state === "disconnected" ? "instrument disconnected" : s.state;
  // A blank that no longer fits the settings: calibrate again (one click).
  const stale = s.calibration === "stale";
  $("calibrate").classList.toggle("needed", stale || (s.calibration === "none" && s.mode !== "raw"));
  if (s.message && s.state !== "calibrating") say(s.message, s.state === "disconnected" || stale);
  else if (s.state === "collecting" && $("message").classList.contains("error")) say("");
  const step = s.state === "calibrating" ? stepOf(s.message) : "";
  for (const li of $("cal-steps").children) li.classList.toggle("active", li.dataset.step === step);
  if (s.state === "calibrating" && view.calibrating) say("calibrating: " + s.message);
  if (s.mode && document.activeElement !== $("in-mode")) $("in-mode").value = s.mode;
  showCalibration();
  showSettings(s.settings);
  draw();
}

// The calibration state beside the mode, and what the plot shows for it.
function showCalibration() {
  const s = view.status;
  if (!s) return;
  const cal = $("calibration");
  cal.dataset.calibration = s.calibration;
  const note = $("mode-note");
  const b = view.blank && view.blank.held ? view.blank : null;
  const at = b ? "blank at " + ms(b.integration_time_us) + ", " + b.scans + " scans, boxcar " + b.boxcar : "";
  if (s.mode === "raw") {
    cal.textContent = "calibration not needed";
    note.textContent = b ? "Raw counts keep their own integration time; the calibrated modes use the " + at + "."
      : "Raw counts need no blank.";
  } else if (s.mode === "intensity") {
    cal.textContent = "calibration not needed";
    note.textContent = "Relative intensity: the counts over the detector's full scale, less the channel's dark " +
      "when one is held; it needs no blank.";
  } else if (s.calibration === "valid") {
    cal.textContent = "calibration valid";
    note.textContent = kModeNames[s.mode] + " on the " + (at || "blank") + ".";
  } else if (s.calibration === "stale") {
    cal.textContent = "calibration stale";
    note.textContent = "No " + kModeNames[s.mode] + " values: " + s.message + " (or set the blank's value back; raw shows counts).";
  } else {
    cal.textContent = "no calibration";
    note.textContent = "No blank yet: raw counts are shown until the blank is taken.";
  }
  note.dataset.calibration = s.calibration;
}

// The settings only: a reply to a request may arrive after newer news of
// the state from the stream.
function showSettings(set) {
  $("integration").textContent = ms(set.integration_time_us);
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
  document.title = i.model + " " + i.serial + " – Prismora live view";
  const modes = $("in-mode");
  modes.textContent = "";
  for (const m of i.modes || [i.mode]) {
    const o = document.createElement("option");
    o.value = m;
    o.textContent = kModeNames[m] || m;
    modes.appendChild(o);
  }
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

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks, and
// the decimals that every label of that step needs.
function ticks(lo, hi, count) {
  const raw = (hi - lo) / count;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  let step = 10 * p;
  for (const m of [1, 2, 5]) if (m * p >= raw) { step = m * p; break; }
  const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
  const list = [];
  for (let k = Math.ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k++) list.push(k * step);
  return { list, label: (v) => (Math.abs(v) < step * 1e-6 ? 0 : v).toFixed(decimals) };
}

// The points of the frame with a value: wavelengths ascending.
function pointsOf(f) {
  const xs = [], ys = [], idx = [];
  if (!f || !f.values) return { xs, ys, idx };
  for (let i = 0; i < f.values.length; i++) {
    const y = f.values[i];
    if (y === null || !isFinite(y) || !isFinite(f.wavelengths[i])) continue;
    xs.push(f.wavelengths[i]);
    ys.push(y);
    idx.push(i);
  }
  return { xs, ys, idx };
}

function nearest(xs, x) {
  let lo = 0, hi = xs.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (xs[mid] < x) lo = mid; else hi = mid;
  }
  return Math.abs(xs[lo] - x) <= Math.abs(xs[hi] - x) ? lo : hi;
}

function yScaleFixed() {
  if ($("in-yscale").value !== "fixed") return null;
  const lo = Number($("in-ymin").value), hi = Number($("in-ymax").value);
  if ($("in-ymin").value === "" || $("in-ymax").value === "" || !(hi > lo)) return null;
  return [lo, hi];
}

function draw() {
  const canvas = $("plot");
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, w, h);
  const f = view.frame;
  ctx.font = "13px DejaVu Sans, sans-serif";
  const { xs, ys, idx } = pointsOf(f);
  if (xs.length < 2) {
    ctx.fillStyle = "#6b7785";
    const text = !f ? "waiting for the first spectrum…"
      : f.calibration === "stale" ? "no values: the settings changed since the blank, calibrate again"
      : "no values until the blank is taken";
    ctx.fillText(text, 70, h / 2);
    $("cursor").textContent = "point at the plot for a reading; drag to zoom, double-click to reset";
    canvas.dataset.points = "0";
    if (f) canvas.dataset.sequence = String(f.sequence);
    view.area = null;
    return;
  }
  const mode = f.mode;
  const lowest = mode === "transmittance";
  const fixed = yScaleFixed();

  // The X range: zoomed, else the whole spectrum; the Y range: zoomed,
  // fixed, else that of the values in view (with the traces when shown).
  let x0 = xs[0], x1 = xs[xs.length - 1];
  if (view.zoom) { x0 = view.zoom.x0; x1 = view.zoom.x1; }
  const traces = $("in-traces").checked && mode === "raw" && view.blank && view.blank.held ? view.blank : null;
  let y0 = Infinity, y1 = -Infinity;
  const take = (x, y) => { if (x >= x0 && x <= x1 && y !== null && isFinite(y)) { y0 = Math.min(y0, y); y1 = Math.max(y1, y); } };
  for (let i = 0; i < xs.length; i++) take(xs[i], ys[i]);
  if (traces) for (let i = 0; i < traces.wavelengths.length; i++) {
    take(traces.wavelengths[i], traces.dark[i]);
    take(traces.wavelengths[i], traces.reference[i]);
  }
  if (!isFinite(y0)) { y0 = 0; y1 = 1; }
  if (view.zoom && view.zoom.y0 !== null) { y0 = view.zoom.y0; y1 = view.zoom.y1; }
  else if (fixed) { y0 = fixed[0]; y1 = fixed[1]; }
  else {
    if (y1 - y0 < 1e-9) { y0 -= 1; y1 += 1; }
    const pad = (y1 - y0) * 0.05;
    y0 -= pad; y1 += pad;
  }
  if (x1 - x0 < 1e-9) x1 = x0 + 1;

  // Room on the left for the widest tick label and the axis name beside it.
  const yt = ticks(y0, y1, 6);
  let widest = 0;
  for (const v of yt.list) widest = Math.max(widest, ctx.measureText(yt.label(v)).width);
  const left = Math.ceil(widest) + 40, right = 18, top = traces ? 28 : 16, bottom = 46;
  const pw = w - left - right, ph = h - top - bottom;
  const px = (x) => left + (x - x0) / (x1 - x0) * pw;
  const py = (y) => top + (y1 - y) / (y1 - y0) * ph;
  view.area = { left, top, pw, ph, x0, x1, y0, y1 };

  ctx.strokeStyle = "#e3e6ea";
  ctx.fillStyle = "#4a5562";
  ctx.lineWidth = 1;
  const xt = ticks(x0, x1, 8);
  ctx.textAlign = "center";
  for (const x of xt.list) {
    ctx.beginPath(); ctx.moveTo(px(x), top); ctx.lineTo(px(x), top + ph); ctx.stroke();
    ctx.fillText(xt.label(x), px(x), top + ph + 17);
  }
  ctx.textAlign = "right";
  for (const y of yt.list) {
    ctx.beginPath(); ctx.moveTo(left, py(y)); ctx.lineTo(left + pw, py(y)); ctx.stroke();
    ctx.fillText(yt.label(y), left - 7, py(y) + 4);
  }
  ctx.strokeStyle = "#9aa3ad";
  ctx.strokeRect(left, top, pw, ph);
  ctx.fillStyle = "#1d232b";
  ctx.textAlign = "center";
  ctx.fillText("Wavelength (nm)", left + pw / 2, h - 8);
  ctx.save();
  ctx.translate(16, top + ph / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.fillText(kAxisNames[mode] || mode, 0, 0);
  ctx.restore();

  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, pw, ph);
  ctx.clip();
  const line = (wl, vals, colour, width, dash) => {
    ctx.strokeStyle = colour;
    ctx.lineWidth = width;
    ctx.setLineDash(dash || []);
    ctx.beginPath();
    let pen = false;
    for (let i = 0; i < wl.length; i++) {
      const v = vals[i];
      if (v === null || !isFinite(v) || !isFinite(wl[i])) { pen = false; continue; }
      if (pen) ctx.lineTo(px(wl[i]), py(v)); else ctx.moveTo(px(wl[i]), py(v));
      pen = true;
    }
    ctx.stroke();
    ctx.setLineDash([]);
  };
  if (traces) {
    line(traces.wavelengths, traces.dark, "#7a7a7a", 1.2, [5, 3]);
    line(traces.wavelengths, traces.reference, "#2e8b57", 1.2, [5, 3]);
  }
  line(xs, ys, "#1f6fb2", 1.5);

  // Saturated pixels, in the trace itself.
  let saturated = 0;
  const level = f.saturation_level_counts;
  if (f.saturated === true && typeof level === "number") {
    ctx.fillStyle = "#d0202a";
    for (let i = 0; i < xs.length; i++) {
      if (ys[i] < level) continue;
      saturated++;
      ctx.fillRect(px(xs[i]) - 2, py(ys[i]) - 2, 4, 4);
    }
  }
  ctx.restore();
  canvas.dataset.saturatedPixels = String(saturated);

  // The band in view: the highest value (transmittance: the lowest).
  let best = -1;
  for (let i = 0; i < xs.length; i++) {
    if (xs[i] < x0 || xs[i] > x1) continue;
    if (best < 0 || (lowest ? ys[i] < ys[best] : ys[i] > ys[best])) best = i;
  }
  const valueText = (v) => {
    const unit = kUnits[mode] || "";
    return v.toFixed(mode === "absorbance" || mode === "intensity" ? 4 : mode === "transmittance" ? 2 : 1) +
      (unit ? " " + unit : "");
  };
  if (best >= 0) {
    const bx = px(xs[best]), by = py(ys[best]);
    ctx.fillStyle = "#b35c00";
    ctx.beginPath();
    const d = lowest ? 1 : -1;
    ctx.moveTo(bx, by + d * 3); ctx.lineTo(bx - 6, by + d * 13); ctx.lineTo(bx + 6, by + d * 13);
    ctx.closePath(); ctx.fill();
    const label = xs[best].toFixed(1) + " nm";
    ctx.textAlign = bx > left + pw - 60 ? "right" : "left";
    ctx.fillText(label, bx + (ctx.textAlign === "left" ? 8 : -8), Math.min(Math.max(by + d * 16, top + 12), top + ph - 4));
    $("peak").textContent = label + ", " + valueText(ys[best]);
    canvas.dataset.peakNm = String(xs[best]);
  }
  if (traces) {
    // Above the plot area, right-aligned: out of the trace's way.
    ctx.textAlign = "right";
    ctx.font = "12px DejaVu Sans, sans-serif";
    const at = b => b.toFixed(0);
    ctx.fillStyle = "#1f6fb2"; ctx.fillText("— spectrum", left + pw, top - 8);
    ctx.fillStyle = "#7a7a7a"; ctx.fillText("- - dark", left + pw - 90, top - 8);
    ctx.fillStyle = "#2e8b57"; ctx.fillText("- - reference (blank, " + at(traces.integration_time_us / 1000) + " ms)", left + pw - 160, top - 8);
    ctx.font = "13px DejaVu Sans, sans-serif";
  }
  canvas.dataset.traces = traces ? "1" : "0";

  // The reading under the pointer.
  if (view.cursor !== null && view.cursor >= left && view.cursor <= left + pw && !view.drag) {
    const k = nearest(xs, x0 + (view.cursor - left) / pw * (x1 - x0));
    const cx = px(xs[k]), cy = py(ys[k]);
    ctx.strokeStyle = "rgba(29, 35, 43, 0.45)";
    ctx.lineWidth = 1;
    ctx.beginPath(); ctx.moveTo(cx, top); ctx.lineTo(cx, top + ph); ctx.stroke();
    ctx.fillStyle = "#1d232b";
    ctx.beginPath(); ctx.arc(cx, cy, 3.5, 0, 2 * Math.PI); ctx.fill();
    let text = xs[k].toFixed(2) + " nm: " + valueText(ys[k]);
    if (typeof level === "number" && f.saturated === true && ys[k] >= level) text += " (saturated)";
    $("cursor").textContent = text;
    canvas.dataset.cursorNm = String(xs[k]);
    canvas.dataset.cursorValue = String(ys[k]);
  }
  if (view.drag) {
    const d = view.drag;
    ctx.fillStyle = "rgba(31, 111, 178, 0.12)";
    ctx.strokeStyle = "rgba(31, 111, 178, 0.8)";
    const rx = Math.min(d.x, d.cx), ry = Math.min(d.y, d.cy);
    ctx.fillRect(rx, ry, Math.abs(d.cx - d.x), Math.abs(d.cy - d.y));
    ctx.strokeRect(rx, ry, Math.abs(d.cx - d.x), Math.abs(d.cy - d.y));
  }
  if (view.status && view.status.state === "disconnected") {
    ctx.fillStyle = "rgba(255, 255, 255, 0.6)";
    ctx.fillRect(left, top, pw, ph);
    ctx.fillStyle = "#b3261e";
    ctx.textAlign = "left";
    ctx.fillText("instrument disconnected: the last spectrum before it went away", left + 10, top + 18);
  } else if (view.status && view.status.state === "calibrating") {
    ctx.fillStyle = "#a86b00";
    ctx.textAlign = "right";
    ctx.fillText("calibrating: " + view.status.message, left + pw - 10, top + 18);
  }
  canvas.dataset.points = String(xs.length);
  canvas.dataset.sequence = String(f.sequence);
  canvas.dataset.mode = mode;
  canvas.dataset.zoomed = view.zoom ? "1" : "0";
  canvas.dataset.x0 = String(x0);
  canvas.dataset.x1 = String(x1);
  canvas.dataset.y0 = String(y0);
  canvas.dataset.y1 = String(y1);
  canvas.dataset.yTicks = yt.list.map(yt.label).join(" ");
  // How much of the plot area carries the trace's colour: lets a test see
  // that something was drawn.
  const img = ctx.getImageData(left, top, pw, ph).data;
  let ink = 0;
  for (let i = 0; i < img.length; i += 4) if (img[i + 2] > 120 && img[i] < 90) ink++;
  canvas.dataset.tracePixels = String(ink);
}

function showFrame(f) {
  view.frame = f;
  $("sequence").textContent = "#" + f.sequence;
  $("timestamp").textContent = f.timestamp.replace("T", " ").replace("Z", " UTC");
  $("integration").textContent = ms(f.integration_time_us);
  $("mode").textContent = kModeNames[f.mode] || f.mode;
  const sat = $("saturation");
  sat.textContent = f.saturated === null ? (f.mode === "raw" ? "not known yet" : "n/a in this mode")
    : f.saturated ? "SATURATED" : "none";
  sat.classList.toggle("saturated", f.saturated === true);
  const values = Array.isArray(f.values);
  for (const id of ["save-csv", "save-meta", "save-jcamp"]) $(id).disabled = !values;
  if (!values) $("peak").textContent = "–";
  draw();
}

async function loadBlank() {
  try {
    const res = await fetch("/api/calibration", { cache: "no-store" });
    view.blank = await res.json();
  } catch (e) {
    view.blank = null;
  }
  showCalibration();
  draw();
}

// Canvas pixels of a pointer event (the canvas is scaled by its CSS width).
function canvasPoint(e) {
  const canvas = $("plot");
  const r = canvas.getBoundingClientRect();
  return { x: (e.clientX - r.left) * canvas.width / r.width, y: (e.clientY - r.top) * canvas.height / r.height };
}

function wirePlot() {
  const canvas = $("plot");
  canvas.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !view.area) return;
    const p = canvasPoint(e);
    view.drag = { x: p.x, y: p.y, cx: p.x, cy: p.y };
    e.preventDefault();
  });
  canvas.addEventListener("mousemove", (e) => {
    const p = canvasPoint(e);
    view.cursor = p.x;
    if (view.drag) { view.drag.cx = p.x; view.drag.cy = p.y; }
    draw();
  });
  canvas.addEventListener("mouseleave", () => { view.cursor = null; draw(); });
  window.addEventListener("mouseup", (e) => {
    const d = view.drag;
    view.drag = null;
    if (!d || !view.area) return;
    const p = canvasPoint(e);
    const a = view.area;
    const clampX = (x) => Math.min(Math.max(x, a.left), a.left + a.pw);
    const clampY = (y) => Math.min(Math.max(y, a.top), a.top + a.ph);
    const dx = Math.abs(p.x - d.x), dy = Math.abs(p.y - d.y);
    if (dx >= 6) {
      const xa = a.x0 + (clampX(Math.min(d.x, p.x)) - a.left) / a.pw * (a.x1 - a.x0);
      const xb = a.x0 + (clampX(Math.max(d.x, p.x)) - a.left) / a.pw * (a.x1 - a.x0);
      let ya = null, yb = null;
      if (dy >= 6) {
        ya = a.y1 - (clampY(Math.max(d.y, p.y)) - a.top) / a.ph * (a.y1 - a.y0);
        yb = a.y1 - (clampY(Math.min(d.y, p.y)) - a.top) / a.ph * (a.y1 - a.y0);
      }
      if (xb > xa) view.zoom = { x0: xa, x1: xb, y0: ya, y1: yb };
    }
    draw();
  });
  canvas.addEventListener("dblclick", () => { view.zoom = null; draw(); });
  for (const id of ["in-yscale", "in-ymin", "in-ymax"]) {
    $(id).addEventListener("input", () => {
      $("yfixed").hidden = $("in-yscale").value !== "fixed";
      if ($("in-yscale").value === "fixed" && view.area && ($("in-ymin").value === "" || $("in-ymax").value === "")) {
        // Fixed at the range in view, to be edited from there.
        $("in-ymin").value = Number(view.area.y0.toPrecision(4));
        $("in-ymax").value = Number(view.area.y1.toPrecision(4));
      }
      draw();
    });
  }
  $("in-traces").addEventListener("change", async () => {
    if ($("in-traces").checked) await loadBlank();
    if ($("in-traces").checked && view.frame && view.frame.mode !== "raw")
      say("the dark and reference traces are counts: they are drawn with raw counts");
    draw();
  });
}

function save(format) {
  const f = view.frame;
  if (!f || !Array.isArray(f.values)) return;
  const a = document.createElement("a");
  a.href = "/api/export?format=" + format + "&sequence=" + f.sequence;
  a.download = "";
  document.body.appendChild(a);
  a.click();
  a.remove();
  say("saving spectrum #" + f.sequence + (format === "jcamp" ? " as JCAMP-DX" : format === "csv" ? " as CSV" : ": CSV metadata"));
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
  wirePlot();
  try {
    const res = await fetch("/api/instrument", { cache: "no-store" });
    showInstrument(await res.json());
  } catch (e) {
    say("cannot read the instrument: " + e.message, true);
  }
  loadBlank();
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
  $("save-csv").addEventListener("click", () => save("csv"));
  $("save-meta").addEventListener("click", () => save("csv-metadata"));
  $("save-jcamp").addEventListener("click", () => save("jcamp"));
  $("in-mode").addEventListener("change", async () => {
    const wanted = $("in-mode").value;
    try {
      const s = await post("/api/mode", { mode: wanted });
      say(kModeNames[wanted] + (s.calibration === "not needed" || s.calibration === "valid" ? "" : ": " + s.message));
      // The state itself comes with the stream: this reply may arrive
      // after newer news of it.
      view.zoom = null;
      draw();
      $("in-mode").blur();
    } catch (err) {
      say(err.message, true);
      if (view.status) $("in-mode").value = view.status.mode;
    }
  });
  $("calibrate").addEventListener("click", async () => {
    $("calibrate").disabled = true;
    const before = view.status ? view.status.settings.integration_time_us : null;
    $("cal-result").textContent = "";
    view.calibrating = true;
    say("calibrating…");
    try {
      const s = await post("/api/calibrate", {});
      view.calibrating = false;
      showSettings(s.settings);
      await loadBlank();
      const b = view.blank;
      if (b && b.held) {
        const chosen = b.integration_time_us;
        $("cal-result").textContent = "Blank taken at " + ms(chosen) + (before !== null && before !== chosen
          ? " (the search chose it; " + ms(before) + " before)" : " (the search kept it)") +
          ", " + b.scans + " scans, boxcar " + b.boxcar + "." +
          (s.mode === "raw" ? " Raw counts stay at " + ms(s.settings.integration_time_us) +
            "; absorbance and transmittance use " + ms(chosen) + "." : "");
        $("cal-result").dataset.integrationUs = String(chosen);
      }
      say("calibrated");
    } catch (err) {
      say(err.message, true);
    } finally {
      view.calibrating = false;
      $("calibrate").disabled = false;
      for (const li of $("cal-steps").children) li.classList.remove("active");
    }
  });
}

start();
