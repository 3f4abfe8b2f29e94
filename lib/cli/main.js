'use strict';
// The whole command in one process, its output to the streams it is given:
// a listing, the volumes of paths, or --watch.
const { HINT, UsageError, parseCommandLine, usage } = require('./args');
const {
  typeSelected, listedMounts, sortRecords, withRoots, withoutRepeats, volumesOfPaths, volumesOfMounts,
  reachableMounts, errorJson, toJson,
} = require('./listing');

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
    stdout.write(`${require('../../package.json').version}\n`);
    return 0;
  }

  if (command.watch) return runWatch(command, stdout, stderr, { env, view });

  const zavolt = require('../..');
  const { volumeRecord } = require('../volume-info');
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
    stdout.write(require('../table').formatTable(withRoots(volumes, mounts), {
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
  const { watchVolumes } = require('../..');
  const { formatTable } = require('../table');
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

module.exports = { main, runWatch, parseOrExplain, tableWidth, useColor };
