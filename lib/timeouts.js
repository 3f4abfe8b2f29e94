'use strict';
// The timeout and abort of every call that touches a filesystem.
//
// A system call on a dead NFS, CIFS, sshfs or FUSE mount blocks its thread
// inside the kernel, and nothing in user space takes that thread back. So the
// package's calls run on threads of the add-on's own, never libuv's, under
// one set of rules for the whole process, Workers included (the add-on's
// gate: at most `slots` calls at once, at most slots - 1 of them on one
// mount; a call given up while running keeps its slot, and marks its mount,
// until it returns; a new call on a marked mount, or with a timeout while
// given-up calls hold every slot, is refused at once). This module gives a
// call up after its timeout, counted from when the caller called, or on its
// signal's abort, and words every refusal.
const { timeoutError, abortError } = require('./errors');
const { submitProbe, abandonProbe } = require('./native');
const addon = require('./native');

const messages = {
  timedOut: (mountPoint, timeoutMs) => `the filesystem at '${mountPoint}' did not answer within ${timeoutMs} ms`,
  timedOutQueued: (mountPoint, timeoutMs, slots) =>
    `no free slot for '${mountPoint}' within ${timeoutMs} ms (all ${slots} busy)`,
  mountStuck: (mountPoint) =>
    `an earlier call on '${mountPoint}' has not returned; the mount is not tried again until it does`,
  allStuck: (mountPoint, stuck) =>
    `not calling '${mountPoint}': all ${stuck.length} filesystem slots are held by calls that have not returned ` +
    `(${describeStuck(stuck)})`,
};

// "2 on '/mnt/a', 1 on '/mnt/b'", mounts in the order their stuck calls started.
function describeStuck(stuckMounts) {
  const counts = new Map();
  for (const mountPoint of stuckMounts) counts.set(mountPoint, (counts.get(mountPoint) || 0) + 1);
  return [...counts].map(([mountPoint, n]) => `${n} on '${mountPoint}'`).join(', ');
}

function refusalError(mountPoint, { refusal, stuck }) {
  const message = refusal === 'mountStuck' ? messages.mountStuck(mountPoint) : messages.allStuck(mountPoint, stuck);
  return timeoutError(mountPoint, message);
}

// Probes `request.path` on the mount `request.mount` names in the table.
// `deadline` is when the caller's time runs out (performance.now() ms;
// undefined for no limit); `limitMs`, the limit the caller set, is what a
// timeout's message names. Resolves with the add-on's result; rejects with
// ETIMEDOUT (path: the mount point) or an AbortError.
function probe({ path, mount, listed = false }, { deadline, limitMs, signal }) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) return reject(abortError(signal));
    const { mountPoint } = mount;
    let timer = null;
    let onAbort = null;
    const finish = () => {
      if (timer) clearTimeout(timer);
      if (onAbort) signal.removeEventListener('abort', onAbort);
    };
    const submitted = submitProbe({ path, mountId: mount.id, mountPoint, listed, hasTimeout: deadline !== undefined },
      (result) => {
        finish();
        if (result.kind === 'refused') reject(refusalError(mountPoint, result));
        else resolve(result);
      });
    if (typeof submitted !== 'number') return reject(refusalError(mountPoint, submitted));
    const giveUp = (error) => {
      const state = abandonProbe(submitted);
      if (state === 'delivering') return; // answered after all
      finish();
      reject(error(state));
    };
    if (deadline !== undefined) {
      timer = setTimeout(() => giveUp((state) => timeoutError(mountPoint, state === 'queued'
        ? messages.timedOutQueued(mountPoint, limitMs, addon.slots)
        : messages.timedOut(mountPoint, limitMs))), Math.max(1, deadline - performance.now()));
    }
    if (signal) {
      onAbort = () => giveUp(() => abortError(signal));
      signal.addEventListener('abort', onAbort, { once: true });
    }
  });
}

// The probe options for a call that started at `started` (performance.now()).
function limits({ timeoutMs, signal }, started) {
  return { deadline: timeoutMs > 0 ? started + timeoutMs : undefined, limitMs: timeoutMs, signal };
}

module.exports = { probe, limits, messages };
