'use strict';
// From a path alone to the whole volume. The mount table names the mount the
// path's text leads to, which keys the timeout gate and lets
// skipNetworkVolumes act before anything is touched; then one probe on the
// add-on's own threads resolves the path, opens it, asks the kernel which
// mount the descriptor is on, and measures that one: the record describes
// the mount the kernel names, never the one the text suggests.
const os = require('node:os');
const { performance } = require('node:perf_hooks');
const { setImmediate: nextTurn } = require('node:timers/promises');
const { currentTable, tableReady, findMount } = require('./mount-table');
const { isSystemMount, isNetworkMount } = require('./volume-kinds');
const { checkPath, checkOptions } = require('./options');
const { systemError, abortError, foreignMountError } = require('./errors');
const { probe, probeAll, limits } = require('./timeouts');
const { checkView, viewTable, listedRequest } = require('./host-view');
const { readsApart, volumeInfoApart, listedApart } = require('./reader');
const { skippedRecord, measuredRecord, recordOfListed } = require('./record');

// Table entries listVolumes looks at in one go: a few milliseconds' work.
const FILTER_SLICE = 2000;

// Only a table that does not reach the root (a chroot's) can leave a path
// without a mount, and then only where the kernel cannot name the mount by
// its unique id.
function noMountError(shown) {
  return systemError({ errno: os.constants.errno.ENOENT, syscall: 'mountinfo', path: shown });
}

// The kernel's own bound on a path, its final NUL included: a longer one is
// refused before anything is looked up.
const PATH_MAX = 4096;

// The process root's mount where the table does not show it (a chroot into
// one of its directories): the probe asks the kernel which mount it is.
const UNLISTED_ROOT = Object.freeze({ id: 0, mountPoint: '/' });

// The caller's path made absolute, as text for errors and as given for the
// probe (a relative path is taken from the working directory).
function absolutePath(given) {
  if (typeof given === 'string') {
    const absolute = given.startsWith('/') ? given : `${process.cwd()}/${given}`;
    return { bytes: Buffer.from(absolute), shown: absolute };
  }
  const bytes = given[0] === 0x2f ? given : Buffer.concat([Buffer.from(`${process.cwd()}/`), given]);
  return { bytes, shown: bytes.toString() };
}

// `onward`, in the reader process, carries on a call that went there
// mid-way: the caller's path as its errors show it, and the links so far.
async function resolveVolume(given, options, started, onward = null) {
  const { bytes, shown: asShown } = absolutePath(given);
  const shown = onward ? onward.shown : asShown;
  if (bytes.length >= PATH_MAX) throw systemError({ errno: os.constants.errno.ENAMETOOLONG, syscall: 'realpath', path: shown });
  const gateOptions = limits(options, started);
  // Each turn is on the mount the path's text names; a symbolic link onto
  // another mount gives that mount the next turn, in the time left, with
  // the links followed so far (the add-on ends a loop of them with ELOOP).
  let asGiven = bytes;
  let links = onward ? onward.links : 0;
  while (true) {
    const lexical = findMount(asGiven);
    if (lexical && options.skipNetworkVolumes && isNetworkMount(lexical)) {
      return skippedRecord(lexical);
    }
    if (lexical && readsApart(lexical)) return volumeInfoApart(asGiven, { shown, links }, options, gateOptions);
    const result = await probe({ path: asGiven, mount: lexical || UNLISTED_ROOT, links }, gateOptions);
    switch (result.kind) {
      case 'onward':
        asGiven = result.onward;
        links = result.links;
        continue;
      case 'measured':
        return measuredRecord(result.mount, result);
      case 'foreign':
        if (!lexical) throw noMountError(shown);
        throw foreignMountError(shown, result.mountId);
      default: // 'failed'
        throw systemError({ errno: result.errno, syscall: result.syscall, path: shown });
    }
  }
}

async function getVolumeInfo(target, options) {
  const started = performance.now();
  const checkedPath = checkPath(target);
  const checked = checkOptions(options);
  if (checked.signal && checked.signal.aborted) throw abortError(checked.signal);
  return resolveVolume(checkedPath, checked, started);
}

// One listed mount's record, as listVolumes makes it; with `unique` (the
// kernel's unique id of a watched mount), measured by that id.
async function listedRecord(mount, gateOptions, unique) {
  if (readsApart(mount)) return listedElsewhere(mount, gateOptions, unique);
  const [record] = await probeAll([{ path: '', mount, listed: true, unique }], gateOptions,
    (outcome) => recordOfListed(mount, outcome));
  return record;
}

// Every volume a lookup can reach (a mount covered by a later one cannot be
// measured through its path and is left out), in mount-table order. A mount
// that is gone, or covered, by the time it is measured is left out too.
// `types` keeps only mounts of those types, `excludeTypes` leaves those
// out; a mount left out is not touched.
async function listVolumes(options) {
  const started = performance.now();
  const checked = checkOptions(options, { includeSystem: true, types: true });
  const { signal } = checked;
  if (signal && signal.aborted) throw abortError(signal);
  const view = checkView(options);
  if (!view) await tableReady();
  const { mounts, visible } = view ? viewTable(view) : currentTable();
  const kept = (mount) => (checked.includeSystem || !isSystemMount(mount)) &&
    !(checked.skipNetworkVolumes && isNetworkMount(mount)) &&
    (checked.types === null || checked.types.includes(mount.fstype)) &&
    !(checked.excludeTypes !== null && checked.excludeTypes.includes(mount.fstype));
  // A slice of a long table at a time, the event loop turning in between.
  const listed = [];
  for (let i = 0; i < mounts.length; i++) {
    if (i > 0 && i % FILTER_SLICE === 0) await nextTurn();
    if (visible[i] && kept(mounts[i])) listed.push(mounts[i]);
  }
  // One timer and one abort listener for the whole list (those of the
  // process's own table that can hang go to the reader process, each under
  // the same deadline; a view's are measured here, through its root).
  const gateOptions = limits({ timeoutMs: checked.timeoutMs, signal }, started);
  const apart = listed.map((mount) => !view && readsApart(mount));
  const here = listed.filter((_, i) => !apart[i]);
  const [near, far] = await Promise.all([
    probeAll(here.map((mount) => listedRequest(mount, view)), gateOptions,
      (outcome, i) => recordOfListed(here[i], outcome)),
    Promise.all(listed.filter((_, i) => apart[i]).map((mount) => listedElsewhere(mount, gateOptions))),
  ]);
  let [n, f] = [0, 0];
  const records = listed.map((_, i) => (apart[i] ? far[f++] : near[n++]));
  if (signal && signal.aborted) throw abortError(signal);
  return records.filter((record) => record !== null);
}

// A listed mount's record made in the reader process; a reader that ended
// before it answered is that entry's error.
function listedElsewhere(mount, gateOptions, unique) {
  return listedApart(mount, gateOptions, unique).catch((error) => recordOfListed(mount, { error }));
}

module.exports = { getVolumeInfo, listVolumes, listedRecord, resolveVolume };
