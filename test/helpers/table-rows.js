'use strict';
// The command's table read back: columns are where every line has text
// somewhere, and two blanks down the whole table part them (no header and
// no text the tests show holds two blanks in a row).

// { header, body }: the header's cells, and each row as { header: text }.
function tableRows(stdout) {
  const lines = stdout.trimEnd().split('\n');
  const width = Math.max(...lines.map((l) => l.length));
  const blank = (i) => lines.every((l) => (l[i] ?? ' ') === ' ');
  const spans = [];
  for (let i = 0; i < width;) {
    if (blank(i) && blank(i + 1)) {
      i++;
      continue;
    }
    let end = i;
    while (end < width && !(blank(end) && blank(end + 1))) end++;
    spans.push([i, end]);
    i = end;
  }
  const [header, ...body] = lines.map((line) => spans.map(([from, to]) => line.slice(from, to).trim()));
  return { header, body: body.map((cells) => Object.fromEntries(header.map((name, i) => [name, cells[i]]))) };
}

module.exports = { tableRows };
