'use strict';
// The human table of the zavolt command: volume records in, text out. Pure:
// the caller says how wide the terminal is and whether to colour.

const UNITS = ['', 'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y', 'R', 'Q'];

const ceilDiv = (a, b) => (a + b - 1n) / b;

// Sizes as `df -h` prints them: powers of 1024, always rounded up, one
// decimal while the number is below 10, and 1024 of a unit shown as 1.0 of
// the next. Exact arithmetic, so no volume is ever shown a tenth too small.
function humanSize(bytes) {
  const value = BigInt(bytes);
  let exponent = 0;
  let scale = 1n;
  while (value >= scale * 1024n && exponent < UNITS.length - 1) {
    scale *= 1024n;
    exponent++;
  }
  if (exponent === 0) return String(value);
  const tenths = ceilDiv(value * 10n, scale);
  if (tenths < 100n) return `${tenths / 10n}.${tenths % 10n}${UNITS[exponent]}`;
  const whole = ceilDiv(value, scale);
  if (whole === 1024n && exponent < UNITS.length - 1) return `1.0${UNITS[exponent + 1]}`;
  return `${whole}${UNITS[exponent]}`;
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
// not to measure: a network volume skipped on request.
function failureText(record) {
  if (record.error) return FAILURES[record.error.code] || record.error.code || 'failed';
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
const count = (n) => (n == null ? '-' : String(n));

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
// the terminal: 'tail' keeps the end of the text (paths are told apart by
// their last parts), 'head' keeps the start; never below `min`.
const COLUMNS = {
  target: { header: 'MOUNTED ON', cell: (r) => r.mountPoint, shrink: 'tail', min: 12 },
  fstype: { header: 'TYPE', cell: (r) => r.fstype },
  ro: { header: 'RO', cell: (r) => (r.isReadOnly ? 'ro' : '') },
  source: { header: 'SOURCE', cell: sourceText, shrink: 'tail', min: 10 },
  root: { header: 'ROOT', cell: (r) => r.root ?? '' },
  size: { header: 'SIZE', right: true, cell: (r, size) => size(r.size) },
  used: { header: 'USED', right: true, cell: (r, size) => size(r.used) },
  avail: { header: 'AVAIL', right: true, cell: (r, size) => size(r.available) },
  pcent: { header: 'USE%', right: true, cell: (r) => percentText(usePercent(r.used, r.available)) },
  bar: { header: 'USAGE', cell: (r) => usageBar(usePercent(r.used, r.available)) },
  itotal: { header: 'INODES', right: true, cell: (r) => count(r.inodes) },
  iused: { header: 'IUSED', right: true, cell: (r) => count(r.inodesUsed) },
  iavail: { header: 'IFREE', right: true, cell: (r) => count(r.inodesFree) },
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
const defaultColumns = ({ inodes = false } = {}) =>
  ['target', 'fstype', 'ro', 'source', ...(inodes ? INODE_FIGURES : BYTE_FIGURES), 'uuid', 'label'];

// Which columns are cut first, and which are left out, in turn, when cutting
// is not enough.
const GIVE_WAY = { shrink: ['source', 'uuid', 'label', 'target'], drop: ['uuid', 'label', 'bar', 'source'] };
// The row of a volume that was not measured says why in the first of these
// columns that is shown; its figures are "-".
const FAILURE_COLUMNS = ['bar', 'pcent', 'ipcent'];
const FIGURES = new Set([...BYTE_FIGURES, ...INODE_FIGURES]);
const LEVELLED = new Set(['pcent', 'bar', 'ipcent']);
const GAP = '  ';

// A record's cells for the columns `keys`, and the level that colours its
// use% (the inode use% under --inodes).
function cells(record, keys, { bytes }) {
  const size = (n) => (n == null ? '-' : bytes ? String(n) : humanSize(n));
  const failure = failureText(record);
  const failureKey = failure && FAILURE_COLUMNS.find((key) => keys.includes(key));
  const row = {};
  for (const key of keys) {
    if (key === failureKey) row[key] = failure;
    else if (failure && FIGURES.has(key)) row[key] = key === 'bar' ? '' : '-';
    else row[key] = printable(COLUMNS[key].cell(record, size));
  }
  const percent = keys.includes('ipcent') && !keys.includes('pcent')
    ? inodePercent(record.inodes, record.inodesUsed)
    : usePercent(record.used, record.available);
  row.level = failure ? 'failed' : percent == null ? null : percent >= 90 ? 'full' : percent >= 75 ? 'filling' : 'ok';
  return row;
}

function ellipsize(text, room, keep) {
  const chars = [...text];
  if (chars.length <= room) return text;
  if (room <= 1) return '…'.slice(0, room);
  if (keep === 'tail') return `…${chars.slice(chars.length - room + 1).join('')}`;
  return `${chars.slice(0, room - 1).join('')}…`;
}

// Column widths that fit `limit`. The GIVE_WAY columns are cut down to
// their minimum one after another; only when even that does not fit is the
// first of the `drop` columns left out, and the cutting starts again from
// the natural widths of what is left.
function layout(rows, keys, limit) {
  const natural = keys.map((key) => ({
    ...COLUMNS[key],
    key,
    width: Math.max(width(COLUMNS[key].header), ...rows.map((r) => width(r[key]))),
  }));
  const total = (columns) => columns.reduce((sum, c) => sum + c.width, 0) + GAP.length * (columns.length - 1);
  let columns;
  for (let dropped = 0; dropped <= GIVE_WAY.drop.length; dropped++) {
    const gone = GIVE_WAY.drop.slice(0, dropped);
    columns = natural.filter((c) => !gone.includes(c.key)).map((c) => ({ ...c }));
    for (const key of GIVE_WAY.shrink) {
      const over = total(columns) - limit;
      if (over <= 0) return columns;
      const column = columns.find((c) => c.key === key);
      if (!column) continue;
      const spare = column.width - Math.max(column.min, width(column.header));
      column.width -= Math.min(over, Math.max(0, spare));
    }
    if (total(columns) <= limit) return columns;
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

// The whole table as text, one line per record after a header line.
// `output` names the columns in order (unset: the default view, with
// `inodes` its inode figures, less the columns empty in every row);
// `columns` is the terminal width (Infinity: no limit); `color` adds ANSI
// styles to the header and the use% columns; `bytes` prints exact byte counts.
function formatTable(records, { output, inodes = false, columns = Infinity, color = false, bytes = false } = {}) {
  let keys = output || defaultColumns({ inodes });
  let rows = records.map((r) => cells(r, keys, { bytes }));
  if (!output) {
    keys = keys.filter((key) => rows.some((row) => row[key] !== ''));
    rows = records.map((r) => cells(r, keys, { bytes }));
  }
  const shown = layout(rows, keys, columns);
  const paint = (style, text) => (color && style && text ? `${STYLES[style]}${text}${RESET}` : text);
  const line = (pick, styleOf) =>
    shown
      .map((c, i) => {
        const text = ellipsize(pick(c), c.width, c.shrink);
        const pad = ' '.repeat(c.width - width(text));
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

module.exports = { humanSize, usePercent, inodePercent, formatTable, COLUMNS, defaultColumns };
