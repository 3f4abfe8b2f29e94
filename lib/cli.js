'use strict';
// The zavolt command: a table (or JSON) of the mounted volumes, or of the
// volumes holding the paths given. The pure parts (command line, choice and
// order of rows, JSON form) come first; main() is the thin part that asks
// the package, run() the process entry, which has main() run in this
// process or, when a mount it may touch can hang, in a reader process.
// Only what every run needs is loaded up front; the package, the table and
// child_process are loaded where they are used.
const { parseArgs } = require('node:util');
// --timeout follows the package's own default and bound for timeoutMs.
const { DEFAULT_TIMEOUT_MS, MAX_TIMEOUT_MS } = require('./options');
const { isNetworkMount, isSystemMount } = require('./volume-kinds');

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
  use: { figure: (r) => require('./table').usePercent(r.used, r.available) },
  inodes: { figure: (r) => r.inodes },
  iuse: { figure: (r) => require('./table').inodePercent(r.inodes, r.inodesUsed) },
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

// Whether -t and -x let a type through, as df's: with -t only the types
// named, never one named by -x.
function typeSelected({ types, excludeTypes }, fstype) {
  return (types.length === 0 || types.includes(fstype)) && !excludeTypes.includes(fstype);
}

// The mounts a listing reads, in mount-table order: without --all no system
// volume (unless -t names its type, as df -t shows any type it names),
// without network volumes under --local, and only the types -t and -x let
// through. Works on records as well as on mounts (both have fstype and
// mountPoint).
function listedMounts(mounts, command) {
  return mounts.filter((mount) =>
    (command.all || command.types.includes(mount.fstype) || !isSystemMount(mount)) &&
    !(command.local && isNetworkMount(mount)) &&
    typeSelected(command, mount.fstype));
}

// Mounts whose system calls can hang for good, beyond any kill: FUSE and
// network mounts whose server is gone, and an automount point, which mounts
// whatever it was told to (often a network share) when it is touched.
const canHang = (mount) => mount.fstype === 'fuse' || mount.fstype === 'fuseblk' ||
  mount.fstype.startsWith('fuse.') || mount.fstype === 'autofs' || isNetworkMount(mount);

// Whether the command may touch such a mount: the listing touches the
// mounts it lists; paths may lead to any mount by symbolic links, but never
// to a network mount under --local.
function mayHang(command, mounts) {
  const touched = command.paths.length > 0
    ? mounts.filter((mount) => !(command.local && isNetworkMount(mount)))
    : listedMounts(mounts, command);
  return touched.some(canHang);
}

// The rows in the order --sort and --reverse ask for: names ascending and
// figures largest first, unknown figures last either way; without --sort,
// as they came (mount-table order, or the order of the paths).
function sortRecords(records, { sort, reverse }) {
  if (!sort) return reverse ? [...records].reverse() : records;
  const { name, figure } = SORT_KEYS[sort];
  const direction = reverse ? -1 : 1;
  const keyed = records.map((record) => ({ record, key: name ? name(record) ?? '' : figure(record) }));
  const compare = (a, b) => {
    if (name) return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
    if (a.key == null || b.key == null) return 0;
    return b.key - a.key;
  };
  keyed.sort((a, b) => {
    if (figure && (a.key == null) !== (b.key == null)) return a.key == null ? 1 : -1;
    return direction * compare(a, b);
  });
  return keyed.map((k) => k.record);
}

// The root of each record's mount (as findmnt shows it after the source),
// joined by mount point: of mounts stacked on one mount point, the last in
// the table is the one a path reaches.
function withRoots(records, mounts) {
  const byMountPoint = new Map(mounts.map((m) => [m.mountPoint, m]));
  return records.map((record) => {
    const mount = byMountPoint.get(record.mountPoint);
    return mount ? { ...record, root: mount.root } : record;
  });
}

// Which filesystem a mount shows: its device number, and for btrfs the
// subvolume, which behaves as a filesystem of its own (own files, own st_dev).
function filesystemKey(mount) {
  const subvolume = /(?:^|,)subvolid=(\d+)(?:,|$)/.exec(mount.superOptions);
  return `${mount.major}:${mount.minor}${subvolume ? `:${subvolume[1]}` : ''}`;
}

// The listing without repeated mounts of one filesystem (bind mounts, the
// same device or tmpfs mounted twice): of the mounts with one filesystemKey
// the one showing the widest tree (shortest root, "/" for a plain mount) is
// kept, the first in the mount table of equals. Records are joined to the
// mount table by mount point; of mounts stacked on one mount point, the
// last in the table is the one a path reaches.
function withoutRepeats(records, mounts) {
  const byMountPoint = new Map(mounts.map((m) => [m.mountPoint, m]));
  const kept = new Map();
  records.forEach((record, index) => {
    const mount = byMountPoint.get(record.mountPoint);
    if (!mount) return kept.set(`record ${index}`, { index, rootLength: 0 });
    const key = filesystemKey(mount);
    const previous = kept.get(key);
    if (!previous || mount.root.length < previous.rootLength) kept.set(key, { index, rootLength: mount.root.length });
  });
  const indexes = new Set([...kept.values()].map((k) => k.index));
  return records.filter((_, index) => indexes.has(index));
}

// The volumes holding the paths, each once, in the order of the first path
// that named it; `path` records that argument. A path whose volume timed out
// still gets its row, shaped as listVolumes lists such a volume: the mount
// table's fields, null capacity and `error` (a timeout names the mount point
// as its `path`). Any other failure leaves the path without a volume: it
// comes back in `failures` as { path, error }.
function volumesOfPaths(paths, settled, mounts, recordOfMount) {
  const volumes = new Map();
  const failures = [];
  const add = (path, record) => {
    if (!volumes.has(record.mountPoint)) volumes.set(record.mountPoint, { path, ...record });
  };
  settled.forEach((result, i) => {
    if (result.status === 'fulfilled') return add(paths[i], result.value);
    const error = result.reason;
    const mount = error && error.code === 'ETIMEDOUT' && mounts.findLast((m) => m.mountPoint === error.path);
    if (mount) add(paths[i], { ...recordOfMount(mount), error });
    else failures.push({ path: paths[i], error });
  });
  return { volumes: [...volumes.values()], failures };
}

// The listing's records from what the lookup of each listed mount's mount
// point `settled` with, shaped as listVolumes lists them: a mount that
// failed keeps its row, the mount table's fields with null capacity and
// `error` (a timeout names the mount point it gave up on as its `path`).
// Each mount point once: a lookup that ended on a mount stacked over the
// one asked about gives that mount's record, kept at its own place.
function volumesOfMounts(listed, settled, mounts, recordOfMount) {
  const records = settled.map((result, i) => {
    if (result.status === 'fulfilled') return result.value;
    const error = result.reason;
    const hung = error && error.code === 'ETIMEDOUT' && mounts.findLast((m) => m.mountPoint === error.path);
    return { ...recordOfMount(hung || listed[i]), error };
  });
  const last = new Map(records.map((record, i) => [record.mountPoint, i]));
  return records.filter((record, i) => last.get(record.mountPoint) === i);
}

// The mounts a lookup of each one's own mount point reaches: from the root
// mount (on "/", its parent outside the table), each longer prefix of the
// path that is the mount point of a mount on the current one moves to that
// mount, and on to whatever is stacked on it (the last in the table wins a
// tie). A mount covered by a later one is not reached, and is not read.
function reachableMounts(mounts) {
  const ids = new Set(mounts.map((m) => m.id));
  const byParent = new Map();
  for (const m of mounts) if (m.parentId !== m.id) byParent.set(`${m.parentId} ${m.mountPoint}`, m);
  const base = mounts.find((m) => m.mountPoint === '/' && (!ids.has(m.parentId) || m.parentId === m.id));
  if (!base) return mounts;
  const climb = (mount, mountPoint) => {
    for (let steps = 0; steps < mounts.length; steps++) {
      const next = byParent.get(`${mount.id} ${mountPoint}`);
      if (!next) break;
      mount = next;
    }
    return mount;
  };
  const reached = (mountPoint) => {
    let current = climb(base, '/');
    let prefix = '';
    for (const part of mountPoint.split('/').filter(Boolean)) current = climb(current, (prefix += `/${part}`));
    return current;
  };
  return mounts.filter((m) => reached(m.mountPoint) === m);
}

// Error objects have no JSON form of their own: they are written as
// { name, code, message } and whatever else Node puts on its system errors
// (errno, syscall, path).
function errorJson(error) {
  if (!(error instanceof Error)) return { name: 'Error', message: String(error) };
  const { name, message } = error;
  const out = { name, code: error.code, message };
  for (const key of ['errno', 'syscall', 'path']) if (error[key] !== undefined) out[key] = error[key];
  return out;
}

function toJson(records) {
  return `${JSON.stringify(records, (key, value) => (value instanceof Error ? errorJson(value) : value), 2)}\n`;
}

// How wide the table may be: a terminal's width; otherwise COLUMNS when it
// is set, or no limit (a pipe or a file gets whole lines).
function tableWidth(stream, env) {
  if (stream.isTTY) return stream.columns || 80;
  const columns = Number(env.COLUMNS);
  return Number.isInteger(columns) && columns > 0 ? columns : Infinity;
}

// The parsed command line, or null once a usage error has been explained.
function parseOrExplain(argv, stderr) {
  try {
    return parseCommandLine(argv);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    stderr.write(`zavolt: ${e.message}; ${HINT}\n`);
    return null;
  }
}

// Colour only on a terminal, and never when NO_COLOR is set (no-color.org).
const useColor = (stream, env) => Boolean(stream.isTTY) && !env.NO_COLOR;

// How many lookups are asked for at once. The package lets only a few run
// at a time and counts the wait for a turn against each one's timeout: so
// many paths (`xargs zavolt`) are asked for a few at a time, not all at once.
const IN_FLIGHT = 16;

// The outcome of ask(path) for each path, as Promise.allSettled gives them;
// each distinct path is asked once (`xargs zavolt` may name one many times).
async function settleEach(paths, ask) {
  const distinct = [...new Set(paths)];
  const outcomes = new Map();
  let next = 0;
  const worker = async () => {
    while (next < distinct.length) {
      const p = distinct[next++];
      outcomes.set(p, await ask(p).then(
        (value) => ({ status: 'fulfilled', value }),
        (reason) => ({ status: 'rejected', reason }),
      ));
    }
  };
  await Promise.all(Array.from({ length: Math.min(IN_FLIGHT, distinct.length) }, worker));
  return paths.map((p) => outcomes.get(p));
}

// The whole command in this process: `view` ({ columns, color }) is how the
// table is drawn, by default for `stdout` itself. Resolves with the status.
async function main(argv, { stdout = process.stdout, stderr = process.stderr, env = process.env, view } = {}) {
  const command = parseOrExplain(argv, stderr);
  if (!command) return 2;
  if (command.help) {
    stdout.write(`${usage()}\n`);
    return 0;
  }
  if (command.version) {
    stdout.write(`${require('../package.json').version}\n`);
    return 0;
  }

  if (command.watch) return runWatch(command, stdout, stderr, { env, view });

  const zavolt = require('..');
  const { volumeRecord } = require('./volume-info');
  if (command.debug) {
    zavolt.setDebugPrefix('zavolt');
    zavolt.setDebugLogging(true);
  }
  const options = { timeoutMs: command.timeoutMs, skipNetworkVolumes: command.local };
  const recordOfMount = (m) => volumeRecord(m, null);

  const mounts = await zavolt.getMounts();
  let volumes;
  let failures = [];
  if (command.paths.length > 0) {
    const settled = await settleEach(command.paths, (p) => zavolt.getVolumeInfo(p, options));
    ({ volumes, failures } = volumesOfPaths(command.paths, settled, mounts, recordOfMount));
    volumes = volumes.filter((v) => typeSelected(command, v.fstype));
  } else {
    // listVolumes reads the mounts listedMounts gives without type filters;
    // with them, each mount they leave in is looked up by its mount point,
    // and those they leave out are not touched.
    let records;
    if (command.types.length || command.excludeTypes.length) {
      const listed = listedMounts(reachableMounts(mounts), command);
      const settled = await settleEach(listed.map((m) => m.mountPoint), (p) => zavolt.getVolumeInfo(p, options));
      records = listedMounts(volumesOfMounts(listed, settled, mounts, recordOfMount), command);
    } else {
      records = await zavolt.listVolumes({ ...options, includeSystem: command.all });
    }
    volumes = command.all ? records : withoutRepeats(records, mounts);
  }
  volumes = sortRecords(volumes, command);

  if (command.json) stdout.write(toJson(volumes));
  else if (volumes.length > 0) {
    stdout.write(require('./table').formatTable(withRoots(volumes, mounts), {
      output: command.output,
      inodes: command.inodes,
      columns: view ? view.columns : tableWidth(stdout, env),
      color: view ? view.color : useColor(stdout, env),
      bytes: command.bytes,
    }));
  }
  const problems = [
    ...failures.map((f) => `${f.path}: ${f.error.message}`),
    ...volumes.filter((v) => v.error).map((v) => `${v.path ?? v.mountPoint}: ${v.error.message}`),
  ];
  // As df: type filters that leave nothing are a failure.
  if (volumes.length === 0 && failures.length === 0 && (command.types.length || command.excludeTypes.length)) {
    problems.push('no file systems processed');
  }
  for (const line of problems) stderr.write(`zavolt: ${line}\n`);
  return problems.length ? 1 : 0;
}

// --watch: a line per change, ACTION then the volume's row of the table (a
// move shows old → new mount point), or with --json the change object, until
// SIGINT or SIGTERM (status 0); status 1 when the table cannot be watched.
// It runs in this process: the watcher's measurements are on the add-on's
// own threads, which do not keep a process from exiting.
function runWatch(command, stdout, stderr, { env = process.env, view } = {}) {
  const { watchVolumes } = require('..');
  const { formatTable } = require('./table');
  const columns = view ? view.columns : tableWidth(stdout, env);
  const color = view ? view.color : useColor(stdout, env);
  return new Promise((resolve) => {
    let watcher;
    const finish = (status) => {
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      if (watcher) watcher.close();
      resolve(status);
    };
    const onSignal = () => finish(0);
    process.on('SIGINT', onSignal);
    process.on('SIGTERM', onSignal);
    watcher = watchVolumes({ includeSystem: command.all, skipNetworkVolumes: command.local, timeoutMs: command.timeoutMs });
    watcher.on('error', (error) => {
      stderr.write(`zavolt: cannot watch the mount table: ${error.message}\n`);
      finish(1);
    });
    watcher.on('change', (change) => {
      if (!typeSelected(command, change.volume.fstype)) return;
      if (command.json) {
        stdout.write(`${JSON.stringify(change, (key, value) => (value instanceof Error ? errorJson(value) : value))}\n`);
        return;
      }
      const { type, volume, previous } = change;
      const shown = type === 'move' ? { ...volume, mountPoint: `${previous.mountPoint} → ${volume.mountPoint}` } : { ...volume };
      if (type === 'unmount') shown.error = { code: 'unmounted' }; // in place of its use%
      const row = formatTable([shown], { columns: Math.max(1, columns - 8), color, bytes: command.bytes }).split('\n')[1];
      stdout.write(`${type.toUpperCase().padEnd(7)}  ${row}\n`);
    });
  });
}

// Writes all of `text` to the file descriptor, as the process's own
// standard streams would but without them (making them costs more than the
// rest of a short run). A descriptor left non-blocking by whoever shares it
// is waited on.
function writeAll(fd, text) {
  const fs = require('node:fs');
  const buffer = Buffer.from(text);
  for (let offset = 0; offset < buffer.length;) {
    try {
      offset += fs.writeSync(fd, buffer, offset);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
    }
  }
}

// Writes the command's output and exits with its status. Output that cannot
// be written (a full disk) is a failure, said in one line, as df says it; a
// reader that closed the pipe (`zavolt | head -1`) has all it wanted.
function exitWith({ stdout, stderr, status }) {
  let code = status;
  let said = stderr;
  try {
    writeAll(1, stdout);
  } catch (e) {
    if (e.code !== 'EPIPE') {
      const reason = /^[A-Z]+: ([^,]*)/.exec(e.message);
      said += `zavolt: write error: ${reason ? reason[1] : e.message}\n`;
      code = 1;
    }
  }
  try {
    writeAll(2, said);
  } catch {
    // nowhere left to say it
  }
  process.exit(code);
}

// One piece of a stream of output (--watch): a reader that closed the pipe
// ends the command with status 0, a failed write with 1 and one line.
function writeOrExit(fd, text) {
  try {
    writeAll(fd, text);
  } catch (e) {
    if (e.code === 'EPIPE') process.exit(0);
    if (fd === 1) exitWith({ stdout: '', stderr: `zavolt: write error: ${e.code || e.message}\n`, status: 1 });
    process.exit(1);
  }
}

// Whether standard output is a terminal, and only then its stream (whose
// module costs a few milliseconds to load): a file, a pipe or a memory
// device (/dev/null, major 1) is not one.
function terminalOutput() {
  const stats = require('node:fs').fstatSync(1);
  if (!stats.isCharacterDevice() || Math.floor(stats.rdev / 256) === 1) return null;
  return require('node:tty').isatty(1) ? process.stdout : null;
}

// Runs main() with its output captured: { stdout, stderr, status }.
function captured(argv, view) {
  const output = { stdout: '', stderr: '' };
  const capture = (key) => ({ write: (text) => ((output[key] += text), true) });
  return main(argv, { stdout: capture('stdout'), stderr: capture('stderr'), view })
    .catch((e) => {
      output.stderr += `zavolt: ${e && e.stack ? e.stack : e}\n`;
      return 1;
    })
    .then((status) => ({ ...output, status }));
}

// The process entry. A system call stuck on a hung FUSE or network mount
// cannot be interrupted, and a process whose thread is stuck that way
// cannot end before the kernel lets the call go. So when the command may
// touch such a mount (mayHang), the volumes are read by a child process of
// the command, not by this one, which then touches no filesystem: it prints
// what the reader sends, exits with its status and kills the reader, which
// may stay behind only while the kernel holds it. Otherwise (no such mount
// in the table) the command reads in this process, which starts faster.
const READER_GRACE_MS = 200;

function run(argv) {
  const { env } = process;
  const command = parseOrExplain(argv, { write: (text) => writeAll(2, text) });
  if (!command) process.exit(2);
  const terminal = terminalOutput() ?? { isTTY: false };
  const view = { columns: tableWidth(terminal, env), color: useColor(terminal, env) };
  if (command.watch) {
    // Line by line, as changes come, until a signal ends it.
    main(argv, { stdout: { write: (text) => writeOrExit(1, text) }, stderr: { write: (text) => writeOrExit(2, text) }, view })
      .then((status) => process.exit(status));
    return;
  }
  if (command.help || command.version) {
    captured(argv, view).then(exitWith);
    return;
  }
  Promise.resolve()
    .then(() => require('..').getMounts())
    .then((mounts) => {
      if (mayHang(command, mounts)) readApart(argv, view);
      else captured(argv, view).then(exitWith);
    }, (e) => {
      // The add-on does not load: its message says why and what to do.
      const message = String(e && e.message);
      exitWith({ stdout: '', stderr: `${message.startsWith('zavolt: ') ? '' : 'zavolt: '}${message}\n`, status: 1 });
    });
}

function readApart(argv, view) {
  const { stderr } = process;
  const { spawn } = require('node:child_process');
  const reader = spawn(process.execPath, [__filename, READER], {
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
  });
  // The request travels over the IPC channel: any number of paths fits
  // there, unlike in one argument. JSON has no Infinity: a width without
  // limit travels as null.
  reader.send({ argv, view });
  reader.stderr.pipe(stderr, { end: false }); // the add-on's trace under --debug
  let result = null;
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    reader.kill('SIGKILL');
    if (!result) process.exit(reader.exitCode || 1);
    exitWith(result);
  };
  reader.on('message', (message) => {
    result = message;
    setTimeout(finish, READER_GRACE_MS); // its trace may still be in the pipe
  });
  reader.on('close', finish);
  reader.on('error', (e) => {
    stderr.write(`zavolt: cannot start a reader: ${e.message}\n`);
    process.exit(1);
  });
}

// The reader: takes the request from the command that started it, runs the
// command with its output captured and sends that back with the status.
const READER = '--zavolt-reader';
function read() {
  process.once('message', ({ argv, view }) => {
    captured(argv, { ...view, columns: view.columns ?? Infinity })
      .then((result) => process.send(result, () => process.exit(result.status)));
  });
}

if (require.main === module && process.send && process.argv[2] === READER) read();

module.exports = {
  main, run, runWatch, parseCommandLine, withoutRepeats, volumesOfPaths, volumesOfMounts, reachableMounts, errorJson,
  UsageError, typeSelected, listedMounts, mayHang, sortRecords, withRoots, usage, OPTIONS, OUTPUT_COLUMNS, SORT_KEYS,
};
