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

// The columns, left to right. `shrink` is how a column gives way when the
// table is wider than the terminal: 'tail' keeps the end of the text (paths
// are told apart by their last parts), 'head' keeps the start; never below
// `min`. GIVE_WAY says which columns are cut first, and which are left out,
// in turn, when cutting is not enough.
const COLUMNS = [
  { key: 'mountPoint', header: 'MOUNTED ON', shrink: 'tail', min: 12 },
  { key: 'fstype', header: 'TYPE' },
  { key: 'source', header: 'SOURCE', shrink: 'tail', min: 10 },
  { key: 'size', header: 'SIZE', right: true },
  { key: 'used', header: 'USED', right: true },
  { key: 'available', header: 'AVAIL', right: true },
  { key: 'use', header: 'USE%' },
  { key: 'uuid', header: 'UUID', shrink: 'head', min: 8 },
  { key: 'label', header: 'LABEL', shrink: 'head', min: 8 },
];
const GIVE_WAY = { shrink: ['source', 'uuid', 'label', 'mountPoint'], drop: ['uuid', 'label', 'source'] };
const GAP = '  ';

function cells(record, { bytes }) {
  const size = (n) => (n == null ? '-' : bytes ? String(n) : humanSize(n));
  const failure = failureText(record);
  const percent = usePercent(record.used, record.available);
  let use;
  if (failure) use = failure;
  else if (percent == null) use = '   -';
  else use = `${`${percent}%`.padStart(4)} ${usageBar(percent)}`;
  return {
    mountPoint: printable(record.mountPoint),
    fstype: printable(record.fstype),
    source: printable(record.mountFrom),
    size: size(record.size),
    used: size(record.used),
    available: size(record.available),
    use,
    uuid: printable(record.uuid),
    label: printable(record.label),
    level: failure ? 'failed' : percent == null ? null : percent >= 90 ? 'full' : percent >= 75 ? 'filling' : 'ok',
  };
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
function layout(rows, limit) {
  const natural = COLUMNS.map((c) => ({
    ...c,
    width: Math.max(width(c.header), ...rows.map((r) => width(r[c.key]))),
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
// `columns` is the terminal width (Infinity: no limit); `color` adds ANSI
// styles to the header and the USE% column; `bytes` prints exact byte counts.
function formatTable(records, { columns = Infinity, color = false, bytes = false } = {}) {
  const rows = records.map((r) => cells(r, { bytes }));
  const shown = layout(rows, columns);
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
  const body = rows.map((row) => line((c) => row[c.key], (c) => (c.key === 'use' ? row.level : null)));
  return `${[header, ...body].join('\n')}\n`;
}

module.exports = { humanSize, usePercent, formatTable };
