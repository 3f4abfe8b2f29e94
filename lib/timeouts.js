'use strict';
// The gate every call that touches a filesystem goes through.
//
// A system call on a dead NFS, CIFS, sshfs or FUSE mount blocks its libuv
// pool thread inside the kernel, and nothing in user space takes that thread
// back. So the gate lets at most `slots` tasks run at once (one less than the
// pool, so the process's own fs, dns and crypto work always keeps a thread),
// gives up waiting on a task after its timeout or abort while the task keeps
// its slot until it really settles, and refuses at once what could only pile
// up behind a call that has not returned.
const { timeoutError, abortError } = require('./errors');

// libuv's own bounds for its pool (src/threadpool.c).
const DEFAULT_POOL_SIZE = 4;
const MAX_POOL_SIZE = 1024;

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

// Slots for a pool of UV_THREADPOOL_SIZE threads, read as libuv reads it:
// atoi() (leading integer, anything else 0), 0 gives 1 thread, and a value
// above 1024 or below 0 (unsigned in libuv) gives 1024.
function poolSize(env = process.env) {
  const value = env.UV_THREADPOOL_SIZE;
  if (value === undefined) return DEFAULT_POOL_SIZE;
  const match = /^\s*([+-]?\d+)/.exec(String(value));
  const n = match ? Number(match[1]) : 0;
  if (n === 0) return 1;
  if (n < 0 || n > MAX_POOL_SIZE) return MAX_POOL_SIZE;
  return n;
}

function poolSlots(env = process.env) {
  return Math.max(1, poolSize(env) - 1);
}

function createGate({ slots }) {
  if (!Number.isInteger(slots) || slots < 1) throw new RangeError(`slots must be a positive integer, got ${slots}`);

  // Tasks holding a slot, abandoned ones included; each { mountPoint, abandoned }.
  const running = new Set();
  // Mount point -> number of abandoned tasks on it that have not settled.
  const abandonedOn = new Map();
  // Callers waiting for a slot, first come first served.
  const queue = [];

  function abandonedMounts() {
    const list = [];
    for (const entry of running) if (entry.abandoned) list.push(entry.mountPoint);
    return list;
  }

  // Why a call on `mountPoint` would only wait for nothing, or null.
  function refusal(mountPoint, timeoutMs) {
    if (abandonedOn.has(mountPoint)) return timeoutError(mountPoint, messages.mountStuck(mountPoint));
    if (timeoutMs > 0) {
      const stuck = abandonedMounts();
      if (stuck.length >= slots) return timeoutError(mountPoint, messages.allStuck(mountPoint, stuck));
    }
    return null;
  }

  // `limitMs`, when given, is the limit the caller set, named in a timeout's
  // message where `timeoutMs` is only what is left of it.
  function run(mountPoint, { timeoutMs = 0, limitMs = timeoutMs, signal } = {}, task) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) return reject(abortError(signal));
      const refused = refusal(mountPoint, timeoutMs);
      if (refused) return reject(refused);

      // One caller; `entry` is set once its task holds a slot.
      const caller = { mountPoint, timeoutMs, entry: null, done: false, timer: null, start, leave };
      let onAbort = null;

      function finish() {
        caller.done = true;
        if (caller.timer) clearTimeout(caller.timer);
        if (onAbort) signal.removeEventListener('abort', onAbort);
      }

      // Gives up on the call: a queued caller leaves the queue, a running task
      // keeps its slot, abandoned, until it settles.
      function leave(error) {
        if (caller.done) return;
        finish();
        if (caller.entry) {
          caller.entry.abandoned = true;
          abandonedOn.set(mountPoint, (abandonedOn.get(mountPoint) || 0) + 1);
          refuseQueued();
        } else {
          queue.splice(queue.indexOf(caller), 1);
        }
        reject(error);
      }

      function start() {
        const entry = { mountPoint, abandoned: false };
        caller.entry = entry;
        running.add(entry);
        let promise;
        try {
          promise = Promise.resolve(task());
        } catch (error) {
          promise = Promise.reject(error);
        }
        // A late result of an abandoned task is dropped here, handled.
        promise.then(
          (value) => settle(entry, () => resolve(value)),
          (error) => settle(entry, () => reject(error)),
        );
      }

      function settle(entry, deliver) {
        running.delete(entry);
        if (entry.abandoned) {
          const left = abandonedOn.get(entry.mountPoint) - 1;
          if (left === 0) abandonedOn.delete(entry.mountPoint);
          else abandonedOn.set(entry.mountPoint, left);
        } else {
          finish();
          deliver();
        }
        pump();
      }

      if (timeoutMs > 0) {
        caller.timer = setTimeout(() => {
          const message = caller.entry
            ? messages.timedOut(mountPoint, limitMs)
            : messages.timedOutQueued(mountPoint, limitMs, slots);
          leave(timeoutError(mountPoint, message));
        }, timeoutMs);
      }
      if (signal) {
        onAbort = () => leave(abortError(signal));
        signal.addEventListener('abort', onAbort, { once: true });
      }
      queue.push(caller);
      pump();
    });
  }

  function pump() {
    while (running.size < slots && queue.length > 0) queue.shift().start();
  }

  // After a task was abandoned, the callers still queued get the answer a new
  // call would get now, instead of waiting out their time for nothing.
  function refuseQueued() {
    for (const caller of [...queue]) {
      const refused = refusal(caller.mountPoint, caller.timeoutMs);
      if (refused) caller.leave(refused);
    }
  }

  return { run };
}

const defaultGate = createGate({ slots: poolSlots() });

module.exports = { defaultGate, createGate, poolSlots };
