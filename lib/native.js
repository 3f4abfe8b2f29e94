'use strict';
// The add-on's entries for the package (binding.js packageEntries): the cached mount table,
// probes on the add-on's own threads, and the table's change signal. Every
// probe's result arrives through one callback and is handed to whoever
// waits for that probe.
const { packageEntries } = require('./binding');

const waiting = new Map(); // probe id -> function taking its result
let entries = null;
let slots = 0;

// The add-on hands over the results gathered meanwhile: [id, result, id, ...].
// Each delivery is on its own: one that throws costs no other its result,
// and its error reaches 'uncaughtException' once the batch is handed over.
function onProbe(results) {
  for (let i = 0; i < results.length; i += 2) {
    const deliver = waiting.get(results[i]);
    if (!deliver) continue;
    waiting.delete(results[i]);
    try {
      deliver(results[i + 1]);
    } catch (error) {
      process.nextTick(() => {
        throw error;
      });
    }
  }
}

// Filesystem slots for the process: ZAVOLT_FS_THREADS, a whole number from
// 1 to 1024, else 8; `warn(message)` is told of a value that is set (not
// empty) but not such a number. The first environment of the process that
// uses the package decides; its Workers share that number.
const DEFAULT_SLOTS = 8;
const MAX_SLOTS = 1024;
function slotsFrom(env, warn = () => {}) {
  const value = env.ZAVOLT_FS_THREADS;
  if (value === undefined || value === '') return DEFAULT_SLOTS;
  const n = /^\d+$/.test(value) ? Number(value) : NaN;
  if (n >= 1 && n <= MAX_SLOTS) return n;
  warn(`ZAVOLT_FS_THREADS=${JSON.stringify(value)} is not a whole number from 1 to ${MAX_SLOTS}; ` +
    `using ${DEFAULT_SLOTS} filesystem threads`);
  return DEFAULT_SLOTS;
}

// The results of probes, as the add-on hands them over: one maker per
// kind, so that every result of a kind has one shape, made at once.
const makers = {
  measured: (mount, size, used, available, inodes, inodesFree, subvolumeUuid, fsid, device, label, uuid,
    identityErrno, identitySyscall, status, udevUuid, udevLabel) => ({
    kind: 'measured', mount, size, used, available, inodes, inodesFree, subvolumeUuid, fsid, device,
    label, uuid, identityErrno, identitySyscall, status, udevUuid, udevLabel,
  }),
  failed: (errno, syscall) => ({ kind: 'failed', errno, syscall }),
  onward: (onward, links) => ({ kind: 'onward', onward, links }),
  gone: () => ({ kind: 'gone' }),
  foreign: (mountId) => ({ kind: 'foreign', mountId }),
  refused: () => ({ kind: 'refused', refusal: 'mountStuck' }),
};

// The next batch of results waits for the event loop's next turn.
const defer = () => setImmediate(entries.drain);

function native() {
  if (!entries) {
    entries = packageEntries();
    let warning = null;
    const asked = slotsFrom(process.env, (message) => {
      warning = message;
    });
    let decided;
    [slots, decided] = entries.init(onProbe, asked, defer, makers);
    // Said once, by the environment whose value counts.
    if (warning && decided) process.emitWarning(warning, { code: 'ZAVOLT_FS_THREADS' });
  }
  return entries;
}

// Submits a probe; `deliver(result)` runs once with its result unless the
// caller gives it up first. Returns the probe id, or a refusal object
// ({ kind: 'refused', refusal: 'mountStuck' }) when it was refused at once.
// A watched mount's `unique` id has it measured by that id (lib/watch.js);
// a `foreign` mount (lib/host-view.js) is measured in its own table, gated
// by its mount id as any other (the kernel's ids are unique across
// namespaces).
function submitProbe({ path, mountId, mountPoint, listed = false, links = 0, unique, foreign }, deliver) {
  const submitted = foreign
    ? native().probe('', mountId, mountPoint, true, 0, undefined, foreign)
    : native().probe(path, mountId, mountPoint, listed, links, unique);
  if (typeof submitted === 'number') waiting.set(submitted, deliver);
  return submitted;
}

// Gives a probe up: 'queued' (it only waited) or 'running' (it holds its
// thread until the system call returns), and no result follows; 'delivering'
// when its result is already on its way, and `deliver` still runs.
function abandonProbe(id) {
  const state = native().abandon(id);
  if (state !== 'delivering') waiting.delete(id);
  return state;
}

module.exports = {
  native,
  slotsFrom,
  submitProbe,
  abandonProbe,
  get slots() {
    native();
    return slots;
  },
};
