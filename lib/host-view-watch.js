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
const { performance } = require('node:perf_hooks');
const { probeAll, limits } = require('./timeouts');
const { viewTable, listedRequest } = require('./host-view');
const { tableRecord, recordOfListed } = require('./record');
const { Watcher, CLOSED, REPORTED, SKIPPED, FAIL, CHANGE, STOP } = require('./watcher');

const POLL_MS = 1000;

const keyOf = (mount) => [mount.id, `${mount.major}:${mount.minor}`, mount.root, mount.fstype, mount.source].join('\0');

class HostViewWatcher extends Watcher {
  #options;
  #view;
  #known = new Map(); // key -> { mount, record }
  #timer = null;
  #busy = false;
  #controller = new AbortController();

  constructor(options, view) {
    super(options, view);
    this.#options = options;
    this.#view = view;
    if (this[CLOSED]) return;
    try {
      for (const mount of viewTable(view).mounts) this.#known.set(keyOf(mount), { mount, record: null });
    } catch (error) {
      process.nextTick(() => this[FAIL](error));
      return;
    }
    this.#timer = setInterval(() => this.#update(), POLL_MS);
    if (!options.persistent) this.#timer.unref();
  }

  // The record of `mount` now, measured through the view's root.
  async #measure(mount) {
    const skipped = this[SKIPPED](mount);
    if (skipped) return skipped;
    const gate = limits({ timeoutMs: this.#options.timeoutMs, signal: this.#controller.signal }, performance.now());
    const [record] = await probeAll([listedRequest(mount, this.#view)], gate, (outcome) => recordOfListed(mount, outcome));
    return record || tableRecord(mount);
  }

  async #update() {
    if (this[CLOSED] || this.#busy) return;
    let mounts;
    try {
      ({ mounts } = viewTable(this.#view));
    } catch (error) {
      this[FAIL](error);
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
      if (this[REPORTED](state.mount)) unmounts.push({ type: 'unmount', state });
    }
    for (const mount of mounts) {
      const key = keyOf(mount);
      const state = this.#known.get(key);
      if (!state) {
        const fresh = { mount, record: null };
        this.#known.set(key, fresh);
        if (this[REPORTED](mount)) added.push({ type: 'mount', state: fresh, mount });
        continue;
      }
      const before = state.mount;
      state.mount = mount;
      if (before.mountPoint !== mount.mountPoint && (this[REPORTED](mount) || this[REPORTED](before))) {
        changes.push({ type: 'move', state, mount, before });
      }
      const remounted = before.options !== mount.options || before.superOptions !== mount.superOptions;
      if (remounted && this[REPORTED](mount)) changes.push({ type: 'remount', state, mount, before });
    }
    const events = [...unmounts, ...changes, ...added];
    if (events.length === 0) return;
    this.#busy = true;
    const records = await Promise.all(events.map((event) => (event.type === 'unmount' ? null : this.#measure(event.mount))));
    this.#busy = false;
    events.forEach(({ type, state, before }, i) => {
      if (!this[CLOSED]) this[CHANGE](type, state, records[i], before);
    });
  }

  [STOP]() {
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
    this.#controller.abort();
  }

  ref() {
    if (this.#timer) this.#timer.ref();
    return this;
  }

  unref() {
    if (this.#timer) this.#timer.unref();
    return this;
  }
}

module.exports = { HostViewWatcher, POLL_MS };
