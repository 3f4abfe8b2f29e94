'use strict';
// The whole command in one process, its output to the streams it is given:
// a listing, the volumes of paths, or --watch.
const { HINT, UsageError, parseCommandLine, usage } = require('./args');
const {
  typeSelected, canHang, sortRecords, withRoots, withoutRepeats, volumesOfPaths, toJson, totalRow, mountOfDevice,
} = require('./listing');
const { unitsFor } = require('./sizes');
const { reachedMounts } = require('../mount-table');

// How wide the table may be: a terminal's width; otherwise COLUMNS when it
// is set, or no limit (a pipe or a file gets whole lines).
function tableWidth(stream, env) {
  if (stream.isTTY) return stream.columns || 80;
  const columns = Number(env.COLUMNS);
  return Number.isInteger(columns) && columns > 0 ? columns : Infinity;
}

// The parsed command line, or null once a usage error has been explained.
function parseOrExplain(argv, stderr, bytes = null) {
  try {
    return parseCommandLine(argv, bytes);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    stderr.write(`zavolt: ${e.message}; ${HINT}\n`);
    return null;
  }
}

// Colour only on a terminal that has it (not TERM=dumb), and never when
// NO_COLOR is set (no-color.org).
const useColor = (stream, env) => Boolean(stream.isTTY) && !env.NO_COLOR && env.TERM !== 'dumb';

// How many lookups are asked for at once. The package lets only a few run
// at a time and counts the wait for a turn against each one's timeout: so
// many paths (`xargs zavolt`) are asked for a few at a time, not all at once.
const IN_FLIGHT = 16;

// A path's key, the same for the same text or bytes.
const pathKey = (p) => (typeof p === 'string' ? `s${p}` : `b${p.toString('latin1')}`);

// The outcome of ask(path) for each path (a string or a Buffer), as
// Promise.allSettled gives them; each distinct path is asked once (`xargs
// zavolt` may name one many times).
async function settleEach(paths, ask) {
  const distinct = [...new Map(paths.map((p) => [pathKey(p), p])).values()];
  const outcomes = new Map();
  let next = 0;
  const worker = async () => {
    while (next < distinct.length) {
      const p = distinct[next++];
      outcomes.set(pathKey(p), await ask(p).then(
        (value) => ({ status: 'fulfilled', value }),
        (reason) => ({ status: 'rejected', reason }),
      ));
    }
  };
  await Promise.all(Array.from({ length: Math.min(IN_FLIGHT, distinct.length) }, worker));
  return paths.map((p) => outcomes.get(pathKey(p)));
}

// The mount table's entry for a path's text (made absolute), by its bytes:
// no system call.
function lexicalMount(lookup) {
  const { findMount } = require('../mount-table');
  const text = typeof lookup === 'string' ? lookup : lookup.toString('latin1');
  const absolute = require('node:path').posix.resolve(text);
  return findMount(typeof lookup === 'string' ? absolute : Buffer.from(absolute, 'latin1'));
}

// What each path argument is looked up by: a block device node that is
// mounted stands for the mount of that device, as in `df /dev/sdb1`; any
// other path for itself. The nodes (and the mount sources, for the device
// they name) are found without touching a mount that can hang (see
// path-split.js deviceNode).
function lookupsOf(command, reached) {
  const fs = require('node:fs');
  const { deviceNode } = require('./path-split');
  const tools = { lexicalMount, lstat: fs.lstatSync, readlink: fs.readlinkSync, canHang, seen: new Map() };
  const nodeOf = (p) => deviceNode(p, tools);
  return command.lookups.map((lookup) => {
    const node = nodeOf(lookup);
    if (node === null) return lookup;
    const device = mountOfDevice(node, reached, (source) => nodeOf(source) ?? source);
    return device ? device.mountPoint : lookup;
  });
}

// listVolumes' options for a listing: as df -t, a type named is shown,
// system volumes of that type too; the mounts the filters leave out are not
// touched. `without` leaves those types out as well.
function listingFilter(command, { without = [] } = {}) {
  const types = command.types.length ? command.types.filter((type) => !without.includes(type)) : null;
  const excludeTypes = [...command.excludeTypes, ...(types ? [] : without)];
  return {
    includeSystem: command.all || command.types.length > 0,
    types: types ?? undefined,
    excludeTypes: excludeTypes.length ? excludeTypes : undefined,
  };
}

// Records of one listing in mount-table order (of mounts stacked on one
// mount point, the last in the table is the one listed).
function inTableOrder(records, mounts) {
  const at = new Map(mounts.map((m, i) => [m.mountPoint, i]));
  const keyed = records.map((r, i) => [at.get(r.mountPoint) ?? mounts.length + i, r]);
  return keyed.sort((x, y) => x[0] - y[0]).map(([, r]) => r);
}

// The reader's part of the paths: the outcomes of the lookups of the paths
// at `indexes`, as JSON can carry them.
async function settleApart(argv, bytes, indexes) {
  const command = parseCommandLine(argv, bytes);
  const zavolt = require('../..');
  if (command.debug) {
    zavolt.setDebugPrefix('zavolt');
    zavolt.setDebugLogging(true);
  }
  const options = { timeoutMs: command.timeoutMs, skipNetworkVolumes: command.local };
  const part = { ...command, lookups: indexes.map((i) => command.lookups[i]) };
  const settled = await settleEach(lookupsOf(part, reachedMounts()), (p) => zavolt.getVolumeInfo(p, options));
  // As plain data for the channel; a timeout keeps its mount's table entry.
  return settled.map((outcome) => {
    const plain = JSON.parse(toJson(outcome));
    if (outcome.status === 'rejected' && outcome.reason && outcome.reason.mount) plain.reason.mount = outcome.reason.mount;
    return plain;
  });
}

// The whole command in this process: `view` ({ columns, color }) is how the
// table is drawn, by default for `stdout` itself; `bytes` are the arguments'
// own bytes, where known; `split` when part is read apart: for a listing
// ({ types, records }) the mounts of those types, their records to come as
// `records`; for paths ({ own, apart, settled }) the paths at the indexes
// `apart`, their outcomes to come as `settled`, those at `own` read here.
// Resolves with the status.
async function main(argv, {
  stdout = process.stdout, stderr = process.stderr, env = process.env, view, bytes = null, split = null,
} = {}) {
  const command = parseOrExplain(argv, stderr, bytes);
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
  if (command.metrics) return require('../metrics/command').runMetrics(command, stdout, stderr);
  if (command.serve) return require('../metrics/command').runServe(command, stderr);

  const zavolt = require('../..');
  const { failedRecord } = require('../record');
  if (command.debug) {
    zavolt.setDebugPrefix('zavolt');
    zavolt.setDebugLogging(true);
  }
  const options = { timeoutMs: command.timeoutMs, skipNetworkVolumes: command.local };

  const { viewOf } = require('../metrics/args');
  const mounts = await zavolt.getMounts(viewOf(command));
  let volumes;
  let failures = [];
  if (command.paths.length > 0) {
    const ask = (p) => zavolt.getVolumeInfo(p, options);
    let settled;
    if (split && split.apart) {
      // The paths that may lead onto a mount that can hang are looked up by
      // the reader, the others here, at the same time.
      const part = { ...command, lookups: split.own.map((i) => command.lookups[i]) };
      const [mine, theirs] = await Promise.all([settleEach(lookupsOf(part, reachedMounts(viewOf(command))), ask), split.settled]);
      const lost = { status: 'rejected', reason: new Error('the reader gave no answer') };
      settled = [];
      split.own.forEach((i, k) => (settled[i] = mine[k]));
      split.apart.forEach((i, k) => (settled[i] = theirs ? theirs[k] : lost));
    } else {
      settled = await settleEach(lookupsOf(command, reachedMounts(viewOf(command))), ask);
    }
    ({ volumes, failures } = volumesOfPaths(command.paths, settled, failedRecord));
    volumes = volumes.filter((v) => typeSelected(command, v.fstype));
  } else {
    let records;
    if (split) {
      // The mounts that can hang are read apart, the rest here, at the same
      // time; the rows are put back in mount-table order.
      const [own, theirs] = await Promise.all([
        zavolt.listVolumes({ ...options, ...listingFilter(command, { without: split.types }) }), split.records,
      ]);
      records = inTableOrder([...own, ...theirs], mounts);
    } else {
      records = await zavolt.listVolumes({ ...options, ...listingFilter(command), ...viewOf(command) });
    }
    volumes = command.all ? records : withoutRepeats(records, mounts);
  }
  volumes = sortRecords(volumes, command);
  const rows = command.total && volumes.length > 0 ? [...volumes, totalRow(volumes)] : volumes;

  const units = unitsFor(command.size ? [command.size] : [], { portability: command.portability });
  if (command.json) stdout.write(toJson(rows));
  else if (volumes.length > 0 && command.portability) {
    stdout.write(require('../table').formatDfTable(rows, { inodes: command.inodes, printType: command.printType, units }));
  } else if (volumes.length > 0) {
    // The argument each row is for, where two rows are of one volume.
    const file = command.paths.length > 0 && new Set(volumes.map((v) => v.mountPoint)).size < volumes.length;
    stdout.write(require('../table').formatTable(withRoots(rows, mounts), {
      output: command.output,
      inodes: command.inodes,
      file,
      columns: view ? view.columns : tableWidth(stdout, env),
      color: view ? view.color : useColor(stdout, env),
      units,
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

// --watch, with the view of `stdout` (see watch-log.js).
function runWatch(command, stdout, stderr, { env = process.env, view } = {}) {
  const color = view ? view.color : useColor(stdout, env);
  return require('./watch-log').runWatch(command, stdout, stderr, { color, lexicalMount });
}

module.exports = { main, runWatch, parseOrExplain, tableWidth, useColor, listingFilter, settleApart, lexicalMount };
