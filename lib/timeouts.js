'use strict';
// The timeout and abort of every call that touches a filesystem.
//
// A system call on a dead NFS, CIFS, sshfs or FUSE mount blocks its thread
// inside the kernel, and nothing in user space takes that thread back. So the
// package's calls run on threads of the add-on's own, never libuv's, under
// one set of rules for the whole process, Workers included (the add-on's
// gate: at most `slots` calls at once, at most slots - 1 of them on one
// mount; a call given up while running gives its slot back, and marks its
// mount until it returns; a new call on a marked mount is refused at once).
// This module gives a call up after its timeout, counted from when the
// caller called, or on its signal's abort, and words every refusal.
const { performance } = require('node:perf_hooks');
const { timeoutError, abortError } = require('./errors');
const addon = require('./native');

const messages = {
  timedOut: (mountPoint, timeoutMs) => `the filesystem at '${mountPoint}' did not answer within ${timeoutMs} ms`,
  timedOutQueued: (mountPoint, timeoutMs, slots) =>
    `no free slot for '${mountPoint}' within ${timeoutMs} ms (all ${slots} busy)`,
  mountStuck: (mountPoint) =>
    `an earlier call on '${mountPoint}' has not returned; the mount is not tried again until it does`,
};

// Probes submitted in one go by probeAll: a few milliseconds' work.
const SUBMIT_SLICE = 500;

const refusalError = (mount) => timeoutError(mount, messages.mountStuck(mount.mountPoint));

// Probes each request's `path` on the mount `request.mount` names in the
// table (a listed mount at its own mount point with `listed`), under one
// deadline and one abort listener for them all. `deadline` is when the
// caller's time runs out (performance.now() ms; undefined for no limit);
// `limitMs`, the limit the caller set, is what a timeout's message names.
// Resolves with, for each request in order, what `take(outcome, index)`
// makes of its outcome, { result } (the add-on's) or { error }: ETIMEDOUT
// (path: the mount point) or an AbortError. `take` runs as each arrives, so
// that a long list keeps only what it makes of them.
// A `signal` whose addEventListener or removeEventListener throws makes
// this call reject with that error; no other call is touched.
// A long list is submitted a slice at a time, one slice per turn of the
// event loop: the add-on's threads are busy with the first ones meanwhile.
function probeAll(requests, { deadline, limitMs, signal }, take = (outcome) => outcome) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) return resolve(requests.map((_, i) => take({ error: abortError(signal) }, i)));
    if (requests.length === 0) return resolve([]);
    const outcomes = new Array(requests.length);
    const pending = new Map(); // probe id -> index of its request
    let left = requests.length;
    let timer = null;
    let onAbort = null;
    const settle = (i, outcome) => {
      outcomes[i] = take(outcome, i);
      if (--left > 0) return;
      if (timer) clearTimeout(timer);
      try {
        if (onAbort) signal.removeEventListener('abort', onAbort);
      } catch (error) {
        reject(error);
        return;
      }
      resolve(outcomes);
    };
    let next = 0; // the first request not submitted yet
    // Gives up on what is still pending, and on what was not submitted
    // yet (as if it had waited for a slot); a result already on its way is
    // taken as it comes.
    const giveUp = (error) => {
      for (const [id, i] of [...pending]) {
        const state = addon.abandonProbe(id);
        if (state === 'delivering') continue;
        pending.delete(id);
        settle(i, { error: error(requests[i].mount, state) });
      }
      while (next < requests.length) {
        const i = next++;
        settle(i, { error: error(requests[i].mount, 'queued') });
      }
    };
    if (signal) {
      onAbort = () => giveUp(() => abortError(signal));
      try {
        signal.addEventListener('abort', onAbort, { once: true });
      } catch (error) {
        reject(error); // before anything was submitted
        return undefined;
      }
    }
    const submit = (i) => {
      const { path, mount, listed = false, links = 0, unique, foreign } = requests[i];
      const { mountPoint } = mount;
      const request = { path, mountId: mount.id, mountPoint, listed, links, unique, foreign };
      const submitted = addon.submitProbe(request, (result) => {
        pending.delete(submitted);
        settle(i, result.kind === 'refused' ? { error: refusalError(mount) } : { result });
      });
      if (typeof submitted === 'number') pending.set(submitted, i);
      else settle(i, { error: refusalError(mount) });
    };
    const submitSlice = () => {
      const end = Math.min(requests.length, next + SUBMIT_SLICE);
      while (next < end) submit(next++);
      if (next < requests.length) setImmediate(submitSlice);
    };
    submitSlice();
    if (left > 0 && deadline !== undefined) {
      timer = setTimeout(() => giveUp((mount, state) => timeoutError(mount, state === 'queued'
        ? messages.timedOutQueued(mount.mountPoint, limitMs, addon.slots)
        : messages.timedOut(mount.mountPoint, limitMs))), Math.max(1, deadline - performance.now()));
    }
    return undefined;
  });
}

// One probe, as probeAll does it for a list of one, without the list:
// resolves with the add-on's result.
function probe({ path, mount, listed = false, links = 0, unique }, { deadline, limitMs, signal }) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) return reject(abortError(signal));
    const { mountPoint } = mount;
    let id = 0;
    let done = false;
    let timer = null;
    let onAbort = null;
    const finish = (error, result) => {
      if (done) return;
      done = true;
      if (timer) clearTimeout(timer);
      try {
        if (onAbort) signal.removeEventListener('abort', onAbort);
      } catch (thrown) {
        reject(thrown);
        return;
      }
      if (error) reject(error);
      else resolve(result);
    };
    // A result already on its way is taken as it comes.
    const giveUp = (error) => {
      if (done) return;
      const state = addon.abandonProbe(id);
      if (state !== 'delivering') finish(error(state));
    };
    if (signal) {
      onAbort = () => giveUp(() => abortError(signal));
      try {
        signal.addEventListener('abort', onAbort, { once: true });
      } catch (thrown) {
        reject(thrown); // before anything was submitted
        return undefined;
      }
    }
    const submitted = addon.submitProbe({ path, mountId: mount.id, mountPoint, listed, links, unique },
      (result) => (result.kind === 'refused' ? finish(refusalError(mount)) : finish(null, result)));
    if (typeof submitted !== 'number') return finish(refusalError(mount));
    id = submitted;
    if (deadline !== undefined) {
      timer = setTimeout(() => giveUp((state) => timeoutError(mount, state === 'queued'
        ? messages.timedOutQueued(mountPoint, limitMs, addon.slots)
        : messages.timedOut(mountPoint, limitMs))), Math.max(1, deadline - performance.now()));
    }
    return undefined;
  });
}

// The probe options for a call that started at `started` (performance.now()).
function limits({ timeoutMs, signal }, started) {
  return { deadline: timeoutMs > 0 ? started + timeoutMs : undefined, limitMs: timeoutMs, signal };
}

module.exports = { probe, probeAll, limits };
