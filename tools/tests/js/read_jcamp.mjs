// Reads JCAMP-DX files with jcampconverter and prints, for each file, what
// it found: {"table", "owner", "title", "dataType", "x": [...], "y": [...]},
// one JSON line per file.  Used by the prismora CLI tests.
//
// jcampconverter reads ##XYDATA= and ##PEAK TABLE= but has no reader for
// ##XYPOINTS=; an (XY..XY) table has the same syntax under either label, so
// an XYPOINTS table is read as a PEAK TABLE.
import { readFileSync } from 'node:fs';
import { convert } from 'jcampconverter';

for (const path of process.argv.slice(2)) {
  let text = readFileSync(path, 'latin1');
  const table = /^##XYDATA=/m.test(text) ? 'XYDATA' : /^##XYPOINTS=/m.test(text) ? 'XYPOINTS' : null;
  text = text.replace(/^##XYPOINTS=\(XY\.\.XY\)$/m, '##PEAK TABLE=(XY..XY)');
  const entry = convert(text, { keepRecordsRegExp: /.*/ }).flatten[0];
  const data = entry?.spectra?.[0]?.data ?? {};
  console.log(JSON.stringify({
    table,
    owner: entry?.info?.OWNER ?? null,
    title: entry?.title ?? null,
    dataType: entry?.dataType ?? null,
    x: Array.from(data.x ?? []),
    y: Array.from(data.y ?? []),
  }));
}
