'use strict';
// watchVolumes(): the changes of the mount table as events and as an async
// iterable, each with the record of the volume concerned.
//
// Which mount is which. /proc/self/mountinfo numbers mounts with ids the
// kernel hands out again, lowest free first, as soon as a mount is gone: an
// unmount and a new mount on the same directory can give a line that is the
// same in every field. So each reading of the table is taken together with
// the kernel's 64-bit mount ids (listmount/statmount, Linux 6.8), which are
// never reused, listed before and after the reading: when both lists agree,
// each line is the mount with that old id and device in the list. A
// reading the kernel changed under is not used; the change it missed raises
// the next signal. On an older kernel a mount is known by its old id,
// device, root, type, source and peer group together.
//
// Order. Events are made in the order the table shows: the unmounts of a
// reading first, then moves and remounts, then new mounts, each in table
// order. Each mount, remount and move is measured at once, all of a reading
// concurrently, through the process-wide gate and the watcher's timeoutMs;
// an event is emitted once its record is there and every earlier event
// has been emitted. An event whose measurement is still running after
// ORDER_GRACE_MS at the head of the line steps aside: the events behind it
// go on, and it follows when its record is there (at the latest when its
// timeout fires, with `error`). The events of one mount never overtake one
// another.
const { EventEmitter } = require('node:events');
const { performance } = require('node:perf_hooks');
const { native } = require('./native');
const { currentTable, tableWithUniqueIds } = require('./mount-table');
const { isSystemMount, isNetworkMount } = require('./volume-kinds');
const { checkOptions } = require('./options');
const { invalidArgType, abortError, tableReadError } = require('./errors');
const { limits } = require('./timeouts');
const { volumeRecord, listedRecord, listVolumes, SKIPPED_NETWORK } = require('./volume-info');

const ORDER_GRACE_MS = 200;

function checkWatchOptions(options) {
  const checked = checkOptions(options, { includeSystem: true });
  const persistent = options === undefined ? undefined : options.persistent;
  if (persistent !== undefined && typeof persistent !== 'boolean') {
    throw invalidArgType('options.persistent', 'of type boolean', persistent);
  }
  checked.persistent = persistent !== false;
  return checked;
}

// A mount's key where the kernel has no unique ids.
function fallbackKey(mount) {
  const peer = mount.optionalFields.find((field) => field.startsWith('shared:')) || '';
  return [mount.id, `${mount.major}:${mount.minor}`, mount.root, mount.fstype, mount.source, peer].join('\0');
}

// [{ key, mount, visible }] of a reading, in table order; null when the
// reading is not steady (the kernel changed the table while it was read).
function keyedReading({ mounts, visible, uniques, steady }) {
  if (!steady) return null;
  if (uniques === null) return mounts.map((mount, i) => ({ key: fallbackKey(mount), mount, visible: visible[i] }));
  const byOld = new Map();
  for (let i = 0; i < uniques.length; i += 5) byOld.set(uniques[i + 1], i);
  const keyed = [];
  mounts.forEach((mount, i) => {
    const at = byOld.get(mount.id);
    if (at === undefined) return;
    // A mount's old id and device stay the same while it lives (its parent
    // may change, by a move).
    const same = uniques[at + 3] === mount.major && uniques[at + 4] === mount.minor;
    if (same) keyed.push({ key: uniques[at], mount, visible: visible[i] });
  });
  return keyed;
}

// The record of a mount that is gone: the last one known, without capacity.
function unmountedRecord(record) {
  const gone = { ...record, size: null, used: null, available: null, inodes: null, inodesUsed: null, inodesFree: null };
  delete gone.error;
  return gone;
}

class VolumeWatcher extends EventEmitter {
  #options;
  #known = new Map(); // key -> { mount, record }
  #queue = []; // events in order, not yet emitted
  #watchId = null;
  #scheduled = false;
  #closed = false;
  #referenced;
  #controller = new AbortController();
  #iterators = new Set();
  #onAbort = null;
  #abortedBySignal = false;

  constructor(options) {
    super();
    this.#options = options;
    this.#referenced = options.persistent;
    const { signal } = options;
    if (signal && signal.aborted) {
      this.#closed = true;
      this.#abortedBySignal = true;
      return;
    }
    if (signal) {
      this.#onAbort = () => {
        this.#abortedBySignal = true;
        this.close();
      };
      signal.addEventListener('abort', this.#onAbort, { once: true });
    }
    const entries = native();
    try {
      // Watch first, then read: a change in between is then not missed.
      this.#watchId = entries.watch((generation, errno) => this.#signalled(errno));
      if (!this.#referenced) entries.refWatch(this.#watchId, false);
      // Not steady: the mounts that are there take part without events; the
      // change under way raises a signal of its own.
      for (const { key, mount } of keyedReading(tableWithUniqueIds()) || []) {
        this.#known.set(key, { mount, record: null });
      }
    } catch (error) {
      process.nextTick(() => this.#fail(error));
    }
  }

  #signalled(errno) {
    if (this.#closed) return;
    if (errno !== 0) {
      this.#fail(tableReadError({ errno, syscall: 'poll' }));
      return;
    }
    if (this.#scheduled) return;
    this.#scheduled = true;
    setImmediate(() => {
      this.#scheduled = false;
      this.#update();
    });
  }

  #fail(error) {
    if (this.#closed) return;
    if (!(error instanceof Error) || error.code === undefined) {
      const errno = error && typeof error.errno === 'number' ? error.errno : 5;
      error = tableReadError({ errno, cause: error });
    }
    for (const iterator of this.#iterators) iterator.fail(error);
    if (this.listenerCount('error') > 0) this.emit('error', error);
    this.close();
  }

  // Compares a new reading with the mounts known, and queues the events.
  #update() {
    if (this.#closed) return;
    let reading;
    try {
      reading = keyedReading(currentTable());
    } catch (error) {
      this.#fail(error);
      return;
    }
    // A reading the kernel changed while it was read is followed by another,
    // whose signal comes next.
    if (reading === null) return;
    const seen = new Set(reading.map(({ key }) => key));
    const unmounts = [];
    const changes = [];
    const mounts = [];
    for (const [key, state] of this.#known) {
      if (seen.has(key)) continue;
      this.#known.delete(key);
      if (state.mount && this.#reported(state.mount)) unmounts.push({ type: 'unmount', key, state, mount: state.mount });
    }
    for (const { key, mount } of reading) {
      const state = this.#known.get(key);
      if (!state) {
        const fresh = { mount, record: null };
        this.#known.set(key, fresh);
        if (this.#reported(mount)) mounts.push({ type: 'mount', key, state: fresh, mount });
        continue;
      }
      const before = state.mount;
      state.mount = mount;
      if (!before) continue; // known without its line (an unsteady first reading)
      if (before.mountPoint !== mount.mountPoint && (this.#reported(mount) || this.#reported(before))) {
        changes.push({ type: 'move', key, state, mount, before });
      }
      const remounted = before.options !== mount.options || before.superOptions !== mount.superOptions ||
        before.isReadOnly !== mount.isReadOnly;
      if (remounted && this.#reported(mount)) changes.push({ type: 'remount', key, state, mount, before });
    }
    for (const event of [...unmounts, ...changes, ...mounts]) this.#enqueue(event);
    this.#flush();
  }

  #reported(mount) {
    return this.#options.includeSystem || !isSystemMount(mount);
  }

  #enqueue(event) {
    event.ready = false;
    event.record = null;
    event.aside = false;
    event.timer = null;
    this.#queue.push(event);
    if (event.type === 'unmount') {
      event.ready = true;
      return;
    }
    const { mount } = event;
    if (this.#options.skipNetworkVolumes && isNetworkMount(mount)) {
      event.record = volumeRecord(mount, null, SKIPPED_NETWORK);
      event.ready = true;
      return;
    }
    const gate = limits({ timeoutMs: this.#options.timeoutMs, signal: this.#controller.signal }, performance.now());
    listedRecord(mount, gate).then((record) => {
      if (this.#closed) return;
      event.record = record || volumeRecord(mount, null);
      event.ready = true;
      this.#flush();
    });
  }

  // Emits what may go: an event that is ready, after every earlier one of
  // its mount, and with nothing before it that has not stepped aside.
  #flush() {
    const blockedKeys = new Set();
    let i = 0;
    while (i < this.#queue.length && !this.#closed) {
      const event = this.#queue[i];
      if (event.ready && !blockedKeys.has(event.key)) {
        this.#queue.splice(i, 1);
        if (event.timer) clearTimeout(event.timer);
        this.#emitChange(event);
        continue;
      }
      blockedKeys.add(event.key);
      if (!event.aside) {
        // The head of the line: it holds the rest for ORDER_GRACE_MS.
        if (!event.timer) {
          event.timer = setTimeout(() => {
            event.aside = true;
            this.#flush();
          }, ORDER_GRACE_MS).unref();
        }
        return;
      }
      i++;
    }
  }

  #emitChange(event) {
    const { type, state } = event;
    let change;
    if (type === 'unmount') {
      change = { type, volume: unmountedRecord(state.record || volumeRecord(event.mount, null)) };
    } else {
      change = { type, volume: event.record };
      if (type !== 'mount') change.previous = state.record || volumeRecord(event.before, null);
      state.record = event.record;
    }
    for (const iterator of this.#iterators) iterator.push(change);
    this.emit('change', change);
  }

  // Stops watching; no event follows. Pending measurements are given up.
  close() {
    if (this.#closed && this.#watchId === null) return;
    this.#closed = true;
    if (this.#watchId !== null) native().unwatch(this.#watchId);
    this.#watchId = null;
    for (const event of this.#queue) if (event.timer) clearTimeout(event.timer);
    this.#queue = [];
    this.#controller.abort();
    if (this.#onAbort) this.#options.signal.removeEventListener('abort', this.#onAbort);
    for (const iterator of this.#iterators) iterator.end(this.#abortedBySignal ? abortError(this.#options.signal) : null);
    process.nextTick(() => this.emit('close'));
  }

  // Whether the watcher keeps the event loop alive (as fs.watch's watchers).
  ref() {
    this.#referenced = true;
    if (this.#watchId !== null) native().refWatch(this.#watchId, true);
    return this;
  }

  unref() {
    this.#referenced = false;
    if (this.#watchId !== null) native().refWatch(this.#watchId, false);
    return this;
  }

  // The volumes now, as listVolumes gives them with the watcher's options.
  volumes() {
    const { includeSystem, skipNetworkVolumes, timeoutMs, signal } = this.#options;
    return listVolumes({ includeSystem, skipNetworkVolumes, timeoutMs, signal });
  }

  // Every change from now on, buffered for a loop that falls behind. The
  // loop ends when the watcher is closed; it throws the watcher's error,
  // and an AbortError when the signal ended it. Leaving the loop early
  // (break, return, throw) closes the watcher.
  [Symbol.asyncIterator]() {
    const buffer = [];
    let waiting = null; // { resolve, reject }
    let ending = null; // { error } once the watcher is closed or failed
    const watcher = this;
    const iterator = {
      push(change) {
        if (waiting) {
          const { resolve } = waiting;
          waiting = null;
          resolve({ value: change, done: false });
        } else buffer.push(change);
      },
      fail(error) {
        if (!ending) ending = { error };
        iterator.settle();
      },
      end(error) {
        if (!ending) ending = { error };
        iterator.settle();
      },
      settle() {
        if (!waiting || buffer.length > 0) return;
        const { resolve, reject } = waiting;
        waiting = null;
        const { error } = ending;
        ending.error = null;
        watcher.#iterators.delete(iterator);
        if (error) reject(error);
        else resolve({ value: undefined, done: true });
      },
    };
    if (this.#closed) ending = { error: this.#abortedBySignal ? abortError(this.#options.signal) : null };
    else this.#iterators.add(iterator);
    return {
      next() {
        if (buffer.length > 0) return Promise.resolve({ value: buffer.shift(), done: false });
        if (ending) {
          const { error } = ending;
          ending.error = null;
          watcher.#iterators.delete(iterator);
          return error ? Promise.reject(error) : Promise.resolve({ value: undefined, done: true });
        }
        return new Promise((resolve, reject) => {
          waiting = { resolve, reject };
        });
      },
      return() {
        watcher.#iterators.delete(iterator);
        buffer.length = 0;
        ending = ending || { error: null };
        watcher.close();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
}

function watchVolumes(options) {
  return new VolumeWatcher(checkWatchOptions(options));
}

module.exports = { watchVolumes, VolumeWatcher, ORDER_GRACE_MS };
