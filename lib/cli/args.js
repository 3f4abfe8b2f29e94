'use strict';
// The command line of zavolt: every option, the help made from them, and
// the parse into a plain object (a UsageError says what is wrong).
const { parseArgs } = require('node:util');
// --timeout follows the package's own default and bound for timeoutMs.
const { DEFAULT_TIMEOUT_MS, MAX_TIMEOUT_MS } = require('../options');

// The names --output takes, and the keys --sort takes with the record
// figure each sorts by (names ascending, figures largest first).
const OUTPUT_COLUMNS = [
  'source', 'fstype', 'size', 'used', 'avail', 'pcent', 'bar', 'target', 'uuid', 'label',
  'itotal', 'iused', 'iavail', 'ipcent', 'ro', 'root', 'remote',
];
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
// (`value` names its argument). The help text is made from this table.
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
    type: 'string', short: 'o', value: 'COLS',
    help: `show the columns COLS, a comma list of any of ${OUTPUT_COLUMNS.join(', ')}`,
  },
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
    help: 'print a line per change of the mounted volumes (mount, unmount, remount, move) until interrupted',
  },
  bytes: { type: 'boolean', help: 'print exact byte counts instead of sizes like 1.5G' },
  debug: { type: 'boolean', help: 'trace every step of the add-on on standard error' },
  help: { type: 'boolean', short: 'h', help: 'show this help and exit' },
  version: { type: 'boolean', help: 'print the version and exit' },
};

const EXIT_STATUS = wrap('Exit status: 0 when every volume was read; 1 when a PATH or a volume failed ' +
  'or timed out (one line each on standard error), when -t and -x left no volume, or when the output ' +
  'could not be written; 2 on bad usage.', 76);

function optionLines() {
  const lines = [];
  for (const [name, option] of Object.entries(OPTIONS)) {
    const flag = `${option.short ? `-${option.short}, ` : '    '}--${name}${option.value ? `=${option.value}` : ''}`;
    const [first, ...more] = wrap(option.help).split('\n');
    lines.push(`  ${flag.padEnd(25)}${first}`, ...more.map((text) => `${' '.repeat(27)}${text}`));
  }
  return lines.join('\n');
}

const usage = () => `usage: zavolt [OPTION]... [PATH]...

Shows every mounted volume, or the volumes holding each PATH: mount point,
type, source, size, used, available, use% with a usage bar, UUID and label.

${optionLines()}

${EXIT_STATUS}`;

const HINT = "try 'zavolt --help'";

class UsageError extends Error {}

// "a,b" "c" -> ['a', 'b', 'c']: repeated options and comma lists.
const commaList = (values = []) => values.flatMap((v) => v.split(',')).filter((v) => v !== '');

// The command line as a plain object; a UsageError says what is wrong in
// one short sentence.
function parseCommandLine(argv) {
  let parsed;
  const options = Object.fromEntries(Object.entries(OPTIONS).map(([name, { type, short, multiple }]) =>
    [name, { type, ...(short && { short }), ...(multiple && { multiple }) }]));
  try {
    parsed = parseArgs({ args: argv, options, allowPositionals: true, strict: true });
  } catch (e) {
    // Node's first sentence names the option; the rest is advice for code.
    const first = e.message.split(/\.(?:\s|$)/)[0];
    throw new UsageError(first.charAt(0).toLowerCase() + first.slice(1));
  }
  const { values, positionals } = parsed;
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
    output = values.output.split(',');
    const bad = output.find((name) => !OUTPUT_COLUMNS.includes(name));
    if (bad !== undefined) {
      throw new UsageError(`--output takes a comma list of ${OUTPUT_COLUMNS.join(',')}, not '${bad}'`);
    }
  }
  return {
    paths: positionals,
    all: Boolean(values.all),
    local: Boolean(values.local),
    types,
    excludeTypes,
    inodes: Boolean(values.inodes),
    output,
    sort: values.sort ?? null,
    reverse: Boolean(values.reverse),
    timeoutMs,
    json: Boolean(values.json),
    watch: Boolean(values.watch),
    bytes: Boolean(values.bytes),
    debug: Boolean(values.debug),
    help: Boolean(values.help),
    version: Boolean(values.version),
  };
}

module.exports = { OPTIONS, OUTPUT_COLUMNS, SORT_KEYS, HINT, UsageError, parseCommandLine, usage };
