'use strict';
// The command line of zavolt: every option, the help made from them, and
// the parse into a plain object (a UsageError says what is wrong).
const { parseArgs } = require('node:util');
// --timeout follows the package's own default and bound for timeoutMs.
const { DEFAULT_TIMEOUT_MS, MAX_TIMEOUT_MS } = require('../options');
const metricsArgs = require('../metrics/args');

// The names --output takes (`file` is the argument a row is for, "-" in a
// listing), the order --output alone shows them in (df's fields in df's
// order, then zavolt's own), and the keys --sort takes with the record
// figure each sorts by (names ascending, figures largest first).
const OUTPUT_COLUMNS = [
  'source', 'fstype', 'size', 'used', 'avail', 'pcent', 'bar', 'target', 'file', 'uuid', 'label',
  'itotal', 'iused', 'iavail', 'ipcent', 'ro', 'root', 'remote',
];
const EVERY_COLUMN = [
  'source', 'fstype', 'itotal', 'iused', 'iavail', 'ipcent', 'size', 'used', 'avail', 'pcent', 'file', 'target',
  'bar', 'uuid', 'label', 'ro', 'root', 'remote',
];
// Names compare as their bytes (as `LC_ALL=C sort` does), not as UTF-16.
const byBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
const SORT_KEYS = {
  target: { name: (r) => r.mountPoint },
  source: { name: (r) => r.mountFrom },
  fstype: { name: (r) => r.fstype },
  size: { figure: (r) => r.size },
  used: { figure: (r) => r.used },
  avail: { figure: (r) => r.available },
  use: { figure: (r) => require('../table').usePercent(r.used, r.available) },
  inodes: { figure: (r) => r.inodes },
  iuse: { figure: (r) => require('../table').inodePercent(r.inodes, r.inodesUsed) },
};

const keysWhere = (kind) => Object.keys(SORT_KEYS).filter((key) => SORT_KEYS[key][kind]).join(', ');

// Text broken into lines of at most `width` characters, at blanks.
function wrap(text, width = 52) {
  const lines = [''];
  for (const word of text.split(' ')) {
    const last = lines.length - 1;
    if (lines[last] && lines[last].length + 1 + word.length > width) lines.push(word);
    else lines[last] += `${lines[last] ? ' ' : ''}${word}`;
  }
  return lines.join('\n');
}

// Every option: its parseArgs form, and how --help and the man page show it
// (`value` names its argument, `optionalValue` when it may be left out;
// `shortOnly` for df's -k, which has no long form). The help text is made
// from this table. The size options (human-readable to bytes) mean what
// they mean to df, the last one given winning.
const OPTIONS = {
  all: { type: 'boolean', short: 'a', help: 'also system volumes and repeated mounts of one filesystem' },
  local: { type: 'boolean', short: 'l', help: 'leave out network volumes, without touching them' },
  type: {
    type: 'string', short: 't', multiple: true, value: 'TYPE',
    help: 'only volumes of type TYPE (repeat it, or TYPE,TYPE)',
  },
  'exclude-type': {
    type: 'string', short: 'x', multiple: true, value: 'TYPE',
    help: 'leave out volumes of type TYPE (repeat it, or TYPE,TYPE)',
  },
  inodes: { type: 'boolean', short: 'i', help: 'INODES, IUSED, IFREE and IUSE% in place of sizes' },
  output: {
    type: 'string', short: 'o', value: 'COLS', optionalValue: true,
    help: `show the columns COLS, a comma list of any of ${OUTPUT_COLUMNS.join(', ')}; ` +
      '--output alone shows every one',
  },
  'print-type': { type: 'boolean', short: 'T', help: 'show the type (it is shown anyway; with -P, df\'s Type column)' },
  'human-readable': { type: 'boolean', short: 'h', help: 'sizes in powers of 1024, like 1.5G (the default), as df -h' },
  si: { type: 'boolean', short: 'H', help: 'sizes in powers of 1000, like 1.6G, as df -H' },
  'block-size': {
    type: 'string', short: 'B', value: 'SIZE',
    help: 'sizes in blocks of SIZE, as df -B: 1, K, M, G, ... (1024s), KB, MB, ... (1000s), 4K, 1M, ...',
  },
  k: { type: 'boolean', shortOnly: true, help: 'sizes in blocks of 1024 bytes, as df -k (-B1K)' },
  bytes: { type: 'boolean', help: 'print exact byte counts instead of sizes like 1.5G' },
  portability: { type: 'boolean', short: 'P', help: "df -P's columns and layout: one line per volume, for scripts" },
  total: { type: 'boolean', help: "add a row of totals, as df's total row" },
  sort: {
    type: 'string', value: 'KEY',
    help: `sort by KEY: ${keysWhere('name')} (A to Z); ${keysWhere('figure')} (largest first)`,
  },
  reverse: { type: 'boolean', short: 'r', help: 'reverse the order of the rows' },
  timeout: {
    type: 'string', value: 'MS',
    help: `give up on a volume after MS milliseconds (default ${DEFAULT_TIMEOUT_MS}; 0 waits for ever)`,
  },
  json: { type: 'boolean', help: 'print the records as one JSON array (with --watch, one change object per line)' },
  watch: {
    type: 'boolean',
    help: 'print a line per change of the mounted volumes (mount, unmount, remount, move), each with its time, ' +
      'until interrupted',
  },
  ...metricsArgs.OPTIONS,
  debug: { type: 'boolean', help: 'trace every step of the add-on on standard error' },
  help: { type: 'boolean', help: 'show this help and exit (-h is df\'s --human-readable)' },
  version: { type: 'boolean', help: 'print the version and exit' },
};

// The options that choose how sizes are printed; the last one wins.
const SIZE_OPTIONS = ['human-readable', 'si', 'block-size', 'k', 'bytes'];
// What --watch cannot honour: it prints a log of changes, not a table.
const NOT_WITH_WATCH = ['sort', 'reverse', 'total', 'portability'];

const EXIT_STATUS = wrap('Exit status: 0 when every volume was read; 1 when a PATH or a volume failed ' +
  'or timed out (one line each on standard error), when -t and -x left no volume, or when the output ' +
  'could not be written; 2 on bad usage.', 76);

function optionLines() {
  const lines = [];
  for (const [name, option] of Object.entries(OPTIONS)) {
    const value = !option.value ? '' : option.optionalValue ? `[=${option.value}]` : `=${option.value}`;
    const flag = option.shortOnly ? `-${name}` : `${option.short ? `-${option.short}, ` : '    '}--${name}${value}`;
    const [first, ...more] = wrap(option.help).split('\n');
    lines.push(`  ${flag.padEnd(25)}${first}`, ...more.map((text) => `${' '.repeat(27)}${text}`));
  }
  return lines.join('\n');
}

const usage = () => `usage: zavolt [OPTION]... [PATH]...

Shows every mounted volume, or a row for the volume holding each PATH (a
block device: the filesystem mounted from it): mount point, type, source,
size, used, available, use% with a usage bar, UUID and label.

${optionLines()}

${EXIT_STATUS}`;

const HINT = "try 'zavolt --help'";

class UsageError extends Error {}

// "a,b" "c" -> ['a', 'b', 'c']: repeated options and comma lists.
const commaList = (values = []) => values.flatMap((v) => v.split(',')).filter((v) => v !== '');

// The arguments' bytes from /proc/self/cmdline, where Node's process.argv
// holds each argument decoded as UTF-8 (a byte that is not becomes U+FFFD):
// the last `argv.length` words, when each decodes to its argument; else
// null (a changed process title, another platform).
function argvBytes(argv) {
  let words;
  try {
    words = require('node:fs').readFileSync('/proc/self/cmdline');
  } catch {
    return null;
  }
  const parts = [];
  for (let start = 0; start < words.length;) {
    const end = words.indexOf(0, start);
    const stop = end < 0 ? words.length : end;
    parts.push(words.subarray(start, stop));
    start = stop + 1;
  }
  const own = parts.slice(parts.length - argv.length);
  if (own.length !== argv.length || own.some((bytes, i) => bytes.toString() !== argv[i])) return null;
  return own;
}

// What a path argument is looked up by: its text, or its bytes where the
// text lost some (a name that is not UTF-8).
const lookupOf = (text, bytes) => (bytes && !bytes.equals(Buffer.from(text)) ? Buffer.from(bytes) : text);

// The command line as a plain object; a UsageError says what is wrong in
// one short sentence. `bytes` are the arguments' own bytes, where known
// (see argvBytes): a path is looked up by them.
function parseCommandLine(argv, bytes = null) {
  let parsed;
  const options = Object.fromEntries(Object.entries(OPTIONS).map(([name, { type, short, multiple }]) =>
    [name, { type, ...(short && { short }), ...(multiple && { multiple }) }]));
  // --output may come alone (every column), as df's: a word of its own with
  // no "=" (-o always takes the next word).
  const end = argv.indexOf('--');
  const args = argv.map((arg, i) => (arg === '--output' && (end < 0 || i < end) ? '--output=' : arg));
  try {
    parsed = parseArgs({ args, options, allowPositionals: true, strict: true, tokens: true });
  } catch (e) {
    // Node's first sentence names the option; the rest is advice for code.
    const first = e.message.split(/\.(?:\s|$)/)[0];
    throw new UsageError(first.charAt(0).toLowerCase() + first.slice(1));
  }
  const { values, positionals, tokens } = parsed;
  let timeoutMs = DEFAULT_TIMEOUT_MS;
  if (values.timeout !== undefined) {
    timeoutMs = /^\d+$/.test(values.timeout) ? Number(values.timeout) : NaN;
    if (!(timeoutMs <= MAX_TIMEOUT_MS)) {
      throw new UsageError(`--timeout takes whole milliseconds from 0 to ${MAX_TIMEOUT_MS}, not '${values.timeout}'`);
    }
  }
  const types = commaList(values.type);
  const excludeTypes = commaList(values['exclude-type']);
  const both = types.find((type) => excludeTypes.includes(type));
  if (both !== undefined) throw new UsageError(`type '${both}' is both selected and excluded`);
  if (values.sort !== undefined && !Object.hasOwn(SORT_KEYS, values.sort)) {
    throw new UsageError(`--sort takes one of ${Object.keys(SORT_KEYS).join(', ')}, not '${values.sort}'`);
  }
  let output = null;
  if (values.output !== undefined) {
    if (values.inodes) throw new UsageError('--inodes and --output cannot be given together');
    if (values.portability) throw new UsageError('-P and --output cannot be given together');
    output = values.output === '' ? EVERY_COLUMN : values.output.split(',');
    const bad = output.find((name) => !OUTPUT_COLUMNS.includes(name));
    if (bad !== undefined) {
      throw new UsageError(`--output takes a comma list of ${OUTPUT_COLUMNS.join(',')}, not '${bad}'`);
    }
  }
  if (values.watch) {
    const refused = NOT_WITH_WATCH.find((name) => values[name] !== undefined);
    if (refused) throw new UsageError(`--watch prints changes as they come: it cannot be given with --${refused}`);
  }
  // The last size option given, as { option, value }; -B's SIZE is checked
  // here, as df checks it.
  const sizes = tokens.filter((token) => token.kind === 'option' && SIZE_OPTIONS.includes(token.name));
  const last = sizes[sizes.length - 1];
  const size = last ? { option: last.name, ...(last.value !== undefined && { value: last.value }) } : null;
  if (size && size.option === 'block-size') {
    try {
      require('./sizes').parseBlockSize(size.value);
    } catch (e) {
      throw new UsageError(e.message);
    }
  }
  const positionalIndexes = tokens.filter((token) => token.kind === 'positional').map((token) => token.index);
  return {
    ...metricsArgs.parseMetricsArgs(values, positionals, UsageError),
    paths: positionals,
    lookups: positionals.map((text, i) => lookupOf(text, bytes && bytes[positionalIndexes[i]])),
    all: Boolean(values.all),
    local: Boolean(values.local),
    types,
    excludeTypes,
    inodes: Boolean(values.inodes),
    output,
    size,
    portability: Boolean(values.portability),
    printType: Boolean(values['print-type']),
    total: Boolean(values.total),
    sort: values.sort ?? null,
    reverse: Boolean(values.reverse),
    timeoutMs,
    json: Boolean(values.json),
    watch: Boolean(values.watch),
    debug: Boolean(values.debug),
    help: Boolean(values.help),
    version: Boolean(values.version),
  };
}

module.exports = {
  OPTIONS, OUTPUT_COLUMNS, EVERY_COLUMN, SORT_KEYS, HINT, UsageError, parseCommandLine, usage, argvBytes, byBytes,
};
