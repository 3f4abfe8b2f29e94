'use strict';
// The human table of the zavolt command: volume records in, text out. Pure:
// the caller says how wide the terminal is and whether to colour.

const UNITS = ['', 'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y', 'R', 'Q'];

const ceilDiv = (a, b) => (a + b - 1n) / b;

// Sizes as `df -h` prints them: powers of 1024 (with `base: 1000`, as
// `df -H`: powers of 1000, "k" for kilo), always rounded up, one decimal
// while the number is below 10, and 1024 of a unit shown as 1.0 of the
// next. Exact arithmetic, so no volume is ever shown a tenth too small.
function humanSize(bytes, { base = 1024 } = {}) {
  const value = BigInt(bytes);
  const step = BigInt(base);
  const letter = (exponent) => (base === 1000 && exponent === 1 ? 'k' : UNITS[exponent]);
  let exponent = 0;
  let scale = 1n;
  while (value >= scale * step && exponent < UNITS.length - 1) {
    scale *= step;
    exponent++;
  }
  if (exponent === 0) return String(value);
  const tenths = ceilDiv(value * 10n, scale);
  if (tenths < 100n) return `${tenths / 10n}.${tenths % 10n}${letter(exponent)}`;
  const whole = ceilDiv(value, scale);
  if (whole === step && exponent < UNITS.length - 1) return `1.0${letter(exponent + 1)}`;
  return `${whole}${letter(exponent)}`;
}

// Use% as df computes it: the share of the space an ordinary user can have
// (used + available, so blocks reserved for root do not count), rounded up.
// null when there is no such space (pseudo filesystems), shown as "-".
function usePercent(used, available) {
  if (used == null || available == null) return null;
  const u = BigInt(used);
  const total = u + BigInt(available);
  if (total <= 0n) return null;
  return Number(ceilDiv(u * 100n, total));
}

const BAR_WIDTH = 10;
function usageBar(percent) {
  if (percent == null) return '';
  const filled = Math.min(BAR_WIDTH, Math.ceil((percent * BAR_WIDTH) / 100));
  return '#'.repeat(filled) + '.'.repeat(BAR_WIDTH - filled);
}

// What the row of a volume that could not be read says instead of its figures.
const FAILURES = {
  ETIMEDOUT: 'timed out',
  ABORT_ERR: 'aborted',
  EACCES: 'permission denied',
  EPERM: 'not permitted',
  ENOENT: 'not found',
  ENOTCONN: 'not connected',
  EIO: 'I/O error',
};

// A record without capacity and without an error is one the package chose
// not to measure: a network volume skipped on request. A `note` (the
// watch's) says in its own words why a record has no figures.
function failureText(record) {
  if (record.error) return FAILURES[record.error.code] || record.error.code || 'failed';
  if (record.note !== undefined) return record.note;
  if (record.size == null) return 'skipped';
  return null;
}

// Mount points and labels may hold control characters; a newline or an
// escape sequence must not break the table or drive the terminal.
const printable = (text) =>
  String(text ?? '').replace(/[\x00-\x1f\x7f-\x9f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);

// One column per code point: a wide (CJK) character is counted as one.
const width = (text) => [...text].length;

// Inode figures as `df -i` prints them: exact counts, "-" where unknown.
const exactCount = (n) => (n == null ? '-' : String(n));

// IUse% as df computes it: used inodes of all inodes, rounded up; null where
// the filesystem reports no inodes at all (btrfs, most pseudo filesystems).
function inodePercent(inodes, inodesUsed) {
  if (inodes == null || inodesUsed == null) return null;
  const total = BigInt(inodes);
  if (total <= 0n) return null;
  return Number(ceilDiv(BigInt(inodesUsed) * 100n, total));
}

const percentText = (percent) => (percent == null ? '-' : `${percent}%`);

// The source as findmnt shows it: a mount of part of a filesystem (a bind
// mount, a btrfs subvolume) has its root in brackets after the source.
const sourceText = (record) =>
  `${record.mountFrom ?? ''}${record.root && record.root !== '/' ? `[${record.root}]` : ''}`;

// Every column the table can show, by the name --output takes (df's name
// where df has one), left to right as the default view shows them. `cell`
// gives a record's text (`size` formats byte counts); `right` aligns it
// right; `shrink` is how a column gives way when the table is wider than
// the terminal: 'middle' keeps both ends of the text (a path's first and
// last parts), 'tail' keeps the end, 'head' the start; never below `min`.
const COLUMNS = {
  file: { header: 'FILE', cell: (r) => r.path ?? '-', shrink: 'middle', min: 12 },
  target: { header: 'MOUNTED ON', cell: (r) => r.mountPoint, shrink: 'middle', min: 12 },
  fstype: { header: 'TYPE', cell: (r) => r.fstype },
  ro: { header: 'RO', cell: (r) => (r.isReadOnly ? 'ro' : '') },
  source: { header: 'SOURCE', cell: sourceText, shrink: 'tail', min: 10 },
  root: { header: 'ROOT', cell: (r) => r.root ?? '' },
  size: { header: 'SIZE', right: true, cell: (r, f) => f.size(r.size) },
  used: { header: 'USED', right: true, cell: (r, f) => f.size(r.used) },
  avail: { header: 'AVAIL', right: true, cell: (r, f) => f.size(r.available) },
  pcent: { header: 'USE%', right: true, cell: (r) => percentText(usePercent(r.used, r.available)) },
  bar: { header: 'USAGE', cell: (r) => usageBar(usePercent(r.used, r.available)) },
  itotal: { header: 'INODES', right: true, cell: (r, f) => f.count(r.inodes) },
  iused: { header: 'IUSED', right: true, cell: (r, f) => f.count(r.inodesUsed) },
  iavail: { header: 'IFREE', right: true, cell: (r, f) => f.count(r.inodesFree) },
  ipcent: { header: 'IUSE%', right: true, cell: (r) => percentText(inodePercent(r.inodes, r.inodesUsed)) },
  uuid: { header: 'UUID', cell: (r) => r.uuid ?? '', shrink: 'head', min: 8 },
  label: { header: 'LABEL', cell: (r) => r.label ?? '', shrink: 'head', min: 8 },
  remote: { header: 'REMOTE', cell: (r) => (r.remote ? r.uri ?? r.remoteHost ?? 'yes' : '') },
};

// The views without --output: by default the byte figures, with --inodes
// the inode figures in their place. Of these, a column empty in every row
// is left out.
const BYTE_FIGURES = ['size', 'used', 'avail', 'pcent', 'bar'];
const INODE_FIGURES = ['itotal', 'iused', 'iavail', 'ipcent'];
const defaultColumns = ({ inodes = false, file = false } = {}) =>
  [...(file ? ['file'] : []), 'target', 'fstype', 'ro', 'source', ...(inodes ? INODE_FIGURES : BYTE_FIGURES),
    'uuid', 'label'];

// When the default view is wider than the terminal, its columns are left
// out in this order (the mount point, RO, FILE, AVAIL and USE% always stay),
// until the mount points, shortened in the middle, make it fit; then the
// other `shrink` columns are cut as well. Columns named by --output are
// never left out.
const DROP_ORDER = ['uuid', 'label', 'bar', 'source', 'used', 'fstype', 'size', 'iused', 'itotal'];
const SHRINK_ORDER = ['target', 'file', 'source', 'uuid', 'label'];
// The row of a volume that was not measured says why in the first of these
// columns that is shown; its figures are "-".
const FAILURE_COLUMNS = ['bar', 'pcent', 'ipcent'];
const FIGURES = new Set([...BYTE_FIGURES, ...INODE_FIGURES]);
const LEVELLED = new Set(['pcent', 'bar', 'ipcent']);
const GAP = '  ';

// A record's cells for the columns `keys`, and the level that colours its
// use% (the inode use% under --inodes). `figures` ({ size, count }) formats
// a byte count and an inode count.
function cells(record, keys, figures) {
  const failure = failureText(record);
  const failureKey = failure && FAILURE_COLUMNS.find((key) => keys.includes(key));
  const row = {};
  for (const key of keys) {
    if (key === failureKey) row[key] = failure;
    else if (failure && FIGURES.has(key)) row[key] = key === 'bar' ? '' : '-';
    else row[key] = printable(COLUMNS[key].cell(record, figures));
  }
  const percent = keys.includes('ipcent') && !keys.includes('pcent')
    ? inodePercent(record.inodes, record.inodesUsed)
    : usePercent(record.used, record.available);
  const byPercent = percent == null ? null : percent >= 90 ? 'full' : percent >= 75 ? 'filling' : 'ok';
  row.level = record.error ? 'failed' : failure !== null ? null : byPercent;
  return row;
}

// `text` in at most `room` columns, with "…" where it was cut: keeping its
// end ('tail'), its start ('head'), or `head` characters of its start and
// the rest of its end ('middle').
function ellipsize(text, room, keep, head = Math.floor((room - 1) / 3)) {
  const chars = [...text];
  if (chars.length <= room) return text;
  if (room <= 1) return '…'.slice(0, room);
  if (keep === 'tail') return `…${chars.slice(chars.length - room + 1).join('')}`;
  if (keep === 'middle') {
    return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - (room - 1 - head)).join('')}`;
  }
  return `${chars.slice(0, room - 1).join('')}…`;
}

// How a 'middle' column's texts are cut to `room`: the first split of
// start and end (a third of the start, then less, then more) that keeps
// every two texts that differ apart; null when no split does.
function middleSplit(texts, room) {
  const distinct = [...new Set(texts)];
  const preferred = Math.floor((room - 1) / 3);
  const heads = [preferred];
  for (let step = 1; step < room; step++) heads.push(preferred - step, preferred + step);
  for (const head of heads.filter((h) => h >= 0 && h <= room - 1)) {
    const cut = new Set(distinct.map((text) => ellipsize(text, room, 'middle', head)));
    if (cut.size === distinct.length) return head;
  }
  return null;
}

// Column widths that fit `limit`. Columns of DROP_ORDER (when `canDrop`)
// are left out one after another while even the shortest mount points
// that keep the rows apart do not make the table fit; then the SHRINK_ORDER
// columns are cut down to their minimum one after another ('middle' ones
// never so far that two of their texts look alike).
function layout(rows, keys, limit, { canDrop = false, headers = {} } = {}) {
  const natural = keys.map((key) => {
    const header = headers[key] ?? COLUMNS[key].header;
    return { ...COLUMNS[key], key, header, width: Math.max(width(header), ...rows.map((r) => width(r[key]))) };
  });
  const total = (columns) => columns.reduce((sum, c) => sum + c.width, 0) + GAP.length * (columns.length - 1);
  // Cuts `column` by up to `over` columns; the room it ends with.
  const cut = (column, over) => {
    const floor = Math.max(column.min, width(column.header));
    for (let room = Math.max(floor, column.width - over); room < column.width; room++) {
      if (column.shrink !== 'middle') return (column.width = room);
      const head = middleSplit(rows.map((r) => r[column.key]), room);
      if (head !== null) {
        column.width = room;
        column.head = head;
        return room;
      }
    }
    return column.width;
  };
  const drops = canDrop ? DROP_ORDER.filter((key) => keys.includes(key)) : [];
  let columns;
  for (let dropped = 0; dropped <= drops.length; dropped++) {
    const gone = drops.slice(0, dropped);
    columns = natural.filter((c) => !gone.includes(c.key)).map((c) => ({ ...c }));
    const over = total(columns) - limit;
    if (over <= 0) return columns;
    const target = columns.find((c) => c.key === 'target');
    if (target && dropped < drops.length) {
      const trial = { ...target };
      cut(trial, over);
      if (total(columns) - target.width + trial.width <= limit) return columns.map((c) => (c === target ? trial : c));
    }
  }
  for (const key of SHRINK_ORDER) {
    const over = total(columns) - limit;
    if (over <= 0) break;
    const column = columns.find((c) => c.key === key && c.shrink);
    if (column) cut(column, over);
  }
  return columns;
}

const STYLES = {
  header: '\x1b[1m',
  ok: '\x1b[32m',
  filling: '\x1b[33m',
  full: '\x1b[31m',
  failed: '\x1b[31m',
};
const RESET = '\x1b[0m';

// Figures by default: human sizes in powers of 1024 (`bytes`: exact), exact
// inode counts.
const defaultFigures = (bytes) => ({
  size: (n) => (n == null ? '-' : bytes ? String(n) : humanSize(n)),
  count: exactCount,
});

// The whole table as text, one line per record after a header line.
// `output` names the columns in order (unset: the default view, with
// `inodes` its inode figures, `file` the argument each row is for, less the
// columns empty in every row); `columns` is the terminal width (Infinity:
// no limit); `color` adds ANSI styles to the header and the use% columns;
// `units` ({ format, count, header }) prints the figures and names the size
// column (by default human sizes, `bytes` exact byte counts; exact inodes).
function formatTable(records, {
  output, inodes = false, file = false, columns = Infinity, color = false, bytes = false, units = null,
} = {}) {
  const figures = units ? { size: units.format, count: units.count } : defaultFigures(bytes);
  let keys = output || defaultColumns({ inodes, file });
  let rows = records.map((r) => cells(r, keys, figures));
  if (!output) {
    keys = keys.filter((key) => rows.some((row) => row[key] !== ''));
    rows = records.map((r) => cells(r, keys, figures));
  }
  const headers = units && units.header ? { size: units.header } : {};
  const shown = layout(rows, keys, columns, { canDrop: !output, headers });
  const paint = (style, text) => (color && style && text ? `${STYLES[style]}${text}${RESET}` : text);
  const line = (pick, styleOf) =>
    shown
      .map((c, i) => {
        const text = ellipsize(pick(c), c.width, c.shrink, c.head);
        const pad = ' '.repeat(Math.max(0, c.width - width(text)));
        const painted = paint(styleOf(c), text);
        if (c.right) return pad + painted;
        return i === shown.length - 1 ? painted : painted + pad;
      })
      .join(GAP)
      .trimEnd();
  const header = line((c) => c.header, () => 'header');
  const body = rows.map((row) => line((c) => row[c.key], (c) => (LEVELLED.has(c.key) ? row.level : null)));
  return `${[header, ...body].join('\n')}\n`;
}

// df's own layout, as `df -P` prints it (and df without -P, whose layout is
// the same): its headers, each column as wide as its widest cell (and at
// least df's minimum), one blank between columns, text columns left and
// figures right, the last column not padded. The columns are df's:
// Filesystem, Type with `printType`, the four figures (inode figures with
// `inodes`), Mounted on. `units` ({ format, dfHeaders }) prints the figures.
const DF_FIELDS = {
  source: { min: 14, cell: (r) => r.mountFrom ?? '-' },
  fstype: { header: 'Type', min: 4, cell: (r) => r.fstype },
  size: { min: 5, right: true, cell: (r, f) => f.size(r.size) },
  used: { header: 'Used', min: 5, right: true, cell: (r, f) => f.size(r.used) },
  avail: { min: 5, right: true, cell: (r, f) => f.size(r.available) },
  pcent: { min: 4, right: true, cell: (r) => percentText(usePercent(r.used, r.available)) },
  itotal: { header: 'Inodes', min: 5, right: true, cell: (r, f) => f.count(r.inodes) },
  iused: { header: 'IUsed', min: 5, right: true, cell: (r, f) => f.count(r.inodesUsed) },
  iavail: { header: 'IFree', min: 5, right: true, cell: (r, f) => f.count(r.inodesFree) },
  ipcent: { header: 'IUse%', min: 4, right: true, cell: (r) => percentText(inodePercent(r.inodes, r.inodesUsed)) },
  target: { header: 'Mounted on', min: 0, cell: (r) => r.mountPoint },
};

function formatDfTable(records, { inodes = false, printType = false, units }) {
  const keys = ['source', ...(printType ? ['fstype'] : []),
    ...(inodes ? ['itotal', 'iused', 'iavail', 'ipcent'] : ['size', 'used', 'avail', 'pcent']), 'target'];
  const headers = { source: 'Filesystem', ...units.dfHeaders };
  const figures = { size: units.format, count: units.count };
  const table = [
    keys.map((key) => DF_FIELDS[key].header ?? headers[key]),
    ...records.map((record) => keys.map((key) => printable(DF_FIELDS[key].cell(record, figures)))),
  ];
  const widths = keys.map((key, i) => Math.max(DF_FIELDS[key].min, ...table.map((row) => width(row[i]))));
  const lines = table.map((row) => row.map((text, i) => {
    const pad = ' '.repeat(widths[i] - width(text));
    if (DF_FIELDS[keys[i]].right) return pad + text;
    return i === keys.length - 1 ? text : text + pad;
  }).join(' '));
  return `${lines.join('\n')}\n`;
}

module.exports = {
  exactCount, humanSize, usePercent, inodePercent, formatTable, formatDfTable, cells, layout, ellipsize, COLUMNS,
  defaultColumns,
  STYLES, RESET, GAP,
};
