// Reads JCAMP-DX files with jcampconverter, each file exactly as it was
// written, as a reader that drops $$ comments (to the end of a line), and
// prints for each what the reader found: {"table", "owner",
// "title", "dataType", "info", "x": [...], "y": [...]}, one JSON line per
// file ("table" is the label of the data table the file holds, "info" the
// reader's labelled values).  Used by the prismora CLI and Python tests.
import { readFileSync } from 'node:fs';
import { convert } from 'jcampconverter';

for (const path of process.argv.slice(2)) {
  const text = readFileSync(path, 'latin1');
  const table = /^##XYDATA=/m.test(text) ? 'XYDATA'
    : /^##PEAK TABLE=/m.test(text) ? 'PEAK TABLE'
    : /^##XYPOINTS=/m.test(text) ? 'XYPOINTS' : null;
  const entry = convert(text, { keepRecordsRegExp: /.*/, dynamicTyping: false, removeComments: true }).flatten[0];
  const data = entry?.spectra?.[0]?.data ?? {};
  console.log(JSON.stringify({
    table,
    owner: entry?.info?.OWNER ?? null,
    title: entry?.title ?? null,
    dataType: entry?.dataType ?? null,
    info: entry?.info ?? {},
    x: Array.from(data.x ?? []),
    y: Array.from(data.y ?? []),
  }));
}
