'use strict';
// The zavolt command: a table (or JSON) of the mounted volumes, or of the
// volumes holding the paths given. The pure parts (command line, choice of
// rows, JSON form) come first; main() is the thin part that asks the package,
// run() the process entry that has main() run in a reader process.
const { parseArgs } = require('node:util');
const { formatTable } = require('./table');
// --timeout follows the package's own default and bound for timeoutMs.
const { DEFAULT_TIMEOUT_MS, MAX_TIMEOUT_MS } = require('./options');

const USAGE = `usage: zavolt [OPTION]... [PATH]...

Shows every mounted volume, or the volumes holding each PATH: mount point,
type, source, size, used, available, use% with a usage bar, UUID and label.

  -a, --all         also system volumes and repeated mounts of one filesystem
  -l, --local       leave out network volumes, without touching them
      --timeout MS  give up on a volume after MS milliseconds
                    (default ${DEFAULT_TIMEOUT_MS}; 0 waits for ever)
      --json        print the records as one JSON array
      --watch       print a line per change of the mounted volumes until
                    interrupted (with --json, one change object per line)
      --bytes       print exact byte counts instead of sizes like 1.5G
      --debug       trace every step of the add-on on standard error
  -h, --help        show this help and exit
      --version     print the version and exit

Exit status: 0 when every volume was read, 1 when a PATH or a volume failed
or timed out (one line each on standard error), 2 on bad usage.`;

const HINT = "try 'zavolt --help'";

const OPTIONS = {
  all: { type: 'boolean', short: 'a' },
  local: { type: 'boolean', short: 'l' },
  timeout: { type: 'string' },
  json: { type: 'boolean' },
  watch: { type: 'boolean' },
  bytes: { type: 'boolean' },
  debug: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
};

class UsageError extends Error {}

// The command line as a plain object; a UsageError says what is wrong in
// one short sentence.
function parseCommandLine(argv) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true, strict: true });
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
  return {
    paths: positionals,
    all: Boolean(values.all),
    local: Boolean(values.local),
    timeoutMs,
    json: Boolean(values.json),
    watch: Boolean(values.watch),
    bytes: Boolean(values.bytes),
    debug: Boolean(values.debug),
    help: Boolean(values.help),
    version: Boolean(values.version),
  };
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

// The whole command in this process: `view` ({ columns, color }) is how the
// table is drawn, by default for `stdout` itself. Resolves with the status.
async function main(argv, { stdout = process.stdout, stderr = process.stderr, env = process.env, view } = {}) {
  const command = parseOrExplain(argv, stderr);
  if (!command) return 2;
  if (command.help) {
    stdout.write(`${USAGE}\n`);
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

  let volumes;
  let failures = [];
  if (command.paths.length > 0) {
    const settled = await Promise.allSettled(command.paths.map((p) => zavolt.getVolumeInfo(p, options)));
    const timedOut = settled.some((r) => r.status === 'rejected' && r.reason && r.reason.code === 'ETIMEDOUT');
    const mounts = timedOut ? await zavolt.getMounts() : [];
    ({ volumes, failures } = volumesOfPaths(command.paths, settled, mounts, (m) => volumeRecord(m, null)));
  } else {
    const [records, mounts] = await Promise.all([
      zavolt.listVolumes({ ...options, includeSystem: command.all }),
      zavolt.getMounts(),
    ]);
    volumes = command.all ? records : withoutRepeats(records, mounts);
  }

  if (command.json) stdout.write(toJson(volumes));
  else if (volumes.length > 0) {
    stdout.write(formatTable(volumes, {
      columns: view ? view.columns : tableWidth(stdout, env),
      color: view ? view.color : useColor(stdout, env),
      bytes: command.bytes,
    }));
  }
  const problems = [
    ...failures.map((f) => `${f.path}: ${f.error.message}`),
    ...volumes.filter((v) => v.error).map((v) => `${v.path ?? v.mountPoint}: ${v.error.message}`),
  ];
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

// The process entry. The volumes are read by a child process of the command,
// not by this one: a system call stuck on a hung mount holds a pool thread,
// and a Node process waits for its pool threads when it exits, even on
// process.exit(), so the process that touched the mount cannot end before
// the kernel lets the call go. This one touches no filesystem: it prints
// what the reader sends, exits with its status and kills the reader, which
// may stay behind only while the kernel holds it.
const READER_GRACE_MS = 200;

function run(argv) {
  const { stdout, stderr, env } = process;
  stdout.on('error', (e) => process.exit(e.code === 'EPIPE' ? 0 : 1));
  const command = parseOrExplain(argv, stderr);
  if (!command) process.exit(2);
  if (command.help || command.version || command.watch) {
    main(argv).then((status) => process.exit(status));
    return;
  }

  const { spawn } = require('node:child_process');
  const request = JSON.stringify({ argv, view: { columns: tableWidth(stdout, env), color: useColor(stdout, env) } });
  // JSON has no Infinity: a width without limit travels as null.
  const reader = spawn(process.execPath, [__filename, request], {
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
  });
  reader.stderr.pipe(stderr, { end: false }); // the add-on's trace under --debug
  let result = null;
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    reader.kill('SIGKILL');
    if (!result) process.exit(reader.exitCode || 1);
    stdout.write(result.stdout);
    stderr.write(result.stderr);
    process.exit(result.status);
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

// The reader: runs the command with its output captured and sends it, with
// the status, to the command that started it.
function read(request) {
  const { argv, view } = JSON.parse(request);
  const output = { stdout: '', stderr: '' };
  const capture = (key) => ({ write: (text) => ((output[key] += text), true) });
  const columns = view.columns ?? Infinity;
  main(argv, { stdout: capture('stdout'), stderr: capture('stderr'), view: { ...view, columns } })
    .catch((e) => {
      output.stderr += `zavolt: ${e && e.stack ? e.stack : e}\n`;
      return 1;
    })
    .then((status) => process.send({ ...output, status }, () => process.exit(status)));
}

if (require.main === module && process.send) read(process.argv[2]);

module.exports = { main, run, runWatch, parseCommandLine, withoutRepeats, volumesOfPaths, errorJson, UsageError };
