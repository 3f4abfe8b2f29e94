'use strict';
// watchVolumes({ root }) and watchVolumes({ pid }): the changes of another
// mount table (lib/host-view.js). The package's mount watch follows the
// process's own table only, so the view's table is read again every
// POLL_MS, and compared with the last reading: the unmounts of a reading
// first, then moves and remounts, then new mounts, each in table order.
// Each mount, remount and move is measured through the view's root, all of
// a reading at once, through the process-wide gate and the watcher's
// timeoutMs; a reading's events are emitted in order once all are measured,
// and the next reading waits for that. A mount is known by its id, device,
// root, type and source together (a move keeps them all).
const { EventEmitter } = require('node:events');
const { performance } = require('node:perf_hooks');
const { isSystemMount, isNetworkMount } = require('./volume-kinds');
const { abortError } = require('./errors');
const { probeAll, limits } = require('./timeouts');
const { viewTable, listedRequest } = require('./host-view');
const { tableRecord, skippedRecord, recordOfListed, unmountedRecord } = require('./record');

const POLL_MS = 1000;

const keyOf = (mount) => [mount.id, `${mount.major}:${mount.minor}`, mount.root, mount.fstype, mount.source].join('\0');

class HostViewWatcher extends EventEmitter {
  #options;
  #view;
  #known = new Map(); // key -> { mount, record }
  #timer = null;
  #busy = false;
  #closed = false;
  #controller = new AbortController();
  #iterators = new Set();
  #onAbort = null;
  #abortedBySignal = false;

  constructor(options, view) {
    super();
    this.#options = options;
    this.#view = view;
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
    try {
      for (const mount of viewTable(view).mounts) this.#known.set(keyOf(mount), { mount, record: null });
    } catch (error) {
      process.nextTick(() => this.#fail(error));
      return;
    }
    this.#timer = setInterval(() => this.#update(), POLL_MS);
    if (!options.persistent) this.#timer.unref();
  }

  #reported(mount) {
    return this.#options.includeSystem || !isSystemMount(mount);
  }

  #fail(error) {
    if (this.#closed) return;
    for (const iterator of this.#iterators) iterator.fail(error);
    if (this.listenerCount('error') > 0) this.emit('error', error);
    this.close();
  }

  // The record of `mount` now, measured through the view's root.
  async #measure(mount) {
    if (this.#options.skipNetworkVolumes && isNetworkMount(mount)) return skippedRecord(mount);
    const gate = limits({ timeoutMs: this.#options.timeoutMs, signal: this.#controller.signal }, performance.now());
    const [record] = await probeAll([listedRequest(mount, this.#view)], gate, (outcome) => recordOfListed(mount, outcome));
    return record || tableRecord(mount);
  }

  async #update() {
    if (this.#closed || this.#busy) return;
    let mounts;
    try {
      ({ mounts } = viewTable(this.#view));
    } catch (error) {
      this.#fail(error);
      return;
    }
    const seen = new Set();
    const unmounts = [];
    const changes = [];
    const added = [];
    for (const mount of mounts) seen.add(keyOf(mount));
    for (const [key, state] of this.#known) {
      if (seen.has(key)) continue;
      this.#known.delete(key);
      if (this.#reported(state.mount)) unmounts.push({ type: 'unmount', state });
    }
    for (const mount of mounts) {
      const key = keyOf(mount);
      const state = this.#known.get(key);
      if (!state) {
        const fresh = { mount, record: null };
        this.#known.set(key, fresh);
        if (this.#reported(mount)) added.push({ type: 'mount', state: fresh, mount });
        continue;
      }
      const before = state.mount;
      state.mount = mount;
      if (before.mountPoint !== mount.mountPoint && (this.#reported(mount) || this.#reported(before))) {
        changes.push({ type: 'move', state, mount, before });
      }
      const remounted = before.options !== mount.options || before.superOptions !== mount.superOptions;
      if (remounted && this.#reported(mount)) changes.push({ type: 'remount', state, mount, before });
    }
    const events = [...unmounts, ...changes, ...added];
    if (events.length === 0) return;
    this.#busy = true;
    const records = await Promise.all(events.map((event) => (event.type === 'unmount' ? null : this.#measure(event.mount))));
    this.#busy = false;
    events.forEach((event, i) => this.#emitChange(event, records[i]));
  }

  #emitChange({ type, state, before }, record) {
    if (this.#closed) return;
    let change;
    if (type === 'unmount') {
      change = { type, volume: unmountedRecord(state.record || tableRecord(state.mount)) };
    } else {
      change = { type, volume: record };
      if (type !== 'mount') change.previous = state.record || tableRecord(before);
      state.record = record;
    }
    for (const iterator of this.#iterators) iterator.push(change);
    this.emit('change', change);
  }

  close() {
    if (this.#closed && this.#timer === null) return;
    this.#closed = true;
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
    this.#controller.abort();
    if (this.#onAbort) this.#options.signal.removeEventListener('abort', this.#onAbort);
    for (const iterator of this.#iterators) iterator.end(this.#abortedBySignal ? abortError(this.#options.signal) : null);
    process.nextTick(() => this.emit('close'));
  }

  ref() {
    if (this.#timer) this.#timer.ref();
    return this;
  }

  unref() {
    if (this.#timer) this.#timer.unref();
    return this;
  }

  volumes() {
    const { listVolumes } = require('./volume-info');
    const { includeSystem, skipNetworkVolumes, timeoutMs, signal } = this.#options;
    return listVolumes({ includeSystem, skipNetworkVolumes, timeoutMs, signal, ...this.#view });
  }

  // As VolumeWatcher's: buffered; ends on close, throws the watcher's error
  // (an AbortError when the signal ended it); leaving the loop closes it.
  [Symbol.asyncIterator]() {
    const buffer = [];
    let waiting = null;
    let ending = this.#closed ? { error: this.#abortedBySignal ? abortError(this.#options.signal) : null } : null;
    const watcher = this;
    const settle = () => {
      if (!waiting || buffer.length > 0 || !ending) return;
      const { resolve, reject } = waiting;
      waiting = null;
      watcher.#iterators.delete(iterator);
      if (ending.error) reject(ending.error);
      else resolve({ value: undefined, done: true });
      ending.error = null;
    };
    const iterator = {
      push(change) {
        if (!waiting) return void buffer.push(change);
        const { resolve } = waiting;
        waiting = null;
        resolve({ value: change, done: false });
      },
      fail(error) {
        if (!ending) ending = { error };
        settle();
      },
      end(error) {
        if (!ending) ending = { error };
        settle();
      },
    };
    if (!ending) this.#iterators.add(iterator);
    return {
      next() {
        if (buffer.length > 0) return Promise.resolve({ value: buffer.shift(), done: false });
        return new Promise((resolve, reject) => {
          waiting = { resolve, reject };
          settle();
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

module.exports = { HostViewWatcher, POLL_MS };
