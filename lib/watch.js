'use strict';
// watchVolumes(): the changes of the mounted volumes as events and as an
// async iterable, each with the record of the volume concerned.
//
// What changed. The add-on's watch (src/mounts/mount_watch.h), one for the
// process, learns each change from the kernel where the kernel says it:
// fanotify mount events and statmount of the mount named; else the kernel's
// list of unique mount ids, compared with the last one; else the whole
// table. It hands each watcher the mounts there are when it starts and then
// every change, in the order it happened, each mount by a key: the kernel's
// unique mount id, which is never given to another mount, or on a kernel
// without them a number the watch gives each mount it tells apart. So the
// cost of a change is that of the mounts it concerns, not of the table.
//
// Order. Each mount, remount and move is measured at once, through the
// process-wide gate and the watcher's timeoutMs, by the mount's unique id
// where there is one (so the record is that mount's, whoever mounts on its
// directory next). An event is emitted once its record is there and every
// earlier event of its mount and of its mount point (both, for a move) has
// been: a slow or hung measurement holds back the events of that mount
// point only, and never overtakes them.
const { performance } = require('node:perf_hooks');
const { native } = require('./native');
const { tableReadError } = require('./errors');
const { limits } = require('./timeouts');
const { listedRecord } = require('./volume-info');
const { tableRecord } = require('./record');
const { Watcher, checkWatchOptions, CLOSED, REPORTED, SKIPPED, FAIL, CHANGE, STOP } = require('./watcher');

function frozen(mount) {
  Object.freeze(mount.optionalFields);
  return Object.freeze(mount);
}

const watchPaths = new WeakMap(); // watcher -> how its watch learns the changes

class VolumeWatcher extends Watcher {
  #options;
  #measure; // (mount, unique, gate) => a promise of its record, or null to measure here
  #known = new Map(); // key -> { mount, record }
  #unique = false; // keys are the kernel's unique mount ids
  #queue = []; // events in order, not yet emitted
  #flushing = false;
  #measuring = new Set(); // the AbortController of each measurement in flight
  #watchId = null;
  #referenced;

  constructor(options, { measure = null } = {}) {
    super(options);
    this.#options = options;
    this.#measure = measure;
    this.#referenced = options.persistent;
    if (this[CLOSED]) return;
    const entries = native();
    try {
      const { id, path, keys, mounts } = entries.watch((changes, errno) => this.#changed(changes, errno));
      this.#watchId = id;
      this.#unique = path !== 'table';
      watchPaths.set(this, path);
      if (!this.#referenced) entries.refWatch(id, false);
      for (let i = 0; i < keys.length; i++) this.#known.set(keys[i], { mount: frozen(mounts[i]), record: null });
    } catch (error) {
      const failure = typeof error.errno === 'number' && error.errno > 0
        ? tableReadError({ errno: error.errno, cause: error })
        : error;
      process.nextTick(() => this.#fail(failure));
    }
  }

  // A batch of changes from the add-on: [{ kind, key, mount }, ...].
  #changed(changes, errno) {
    if (this[CLOSED]) return;
    if (errno !== 0) {
      this.#fail(tableReadError({ errno }));
      return;
    }
    for (const change of changes) {
      const { kind, key } = change;
      const state = this.#known.get(key);
      if (kind === 'unmount') {
        if (!state) continue;
        this.#known.delete(key);
        if (this[REPORTED](state.mount)) this.#enqueue({ type: 'unmount', key, state, mount: state.mount });
        continue;
      }
      const mount = frozen(change.mount);
      if (kind === 'mount' || !state) {
        const fresh = { mount, record: null };
        this.#known.set(key, fresh);
        if (this[REPORTED](mount)) this.#enqueue({ type: 'mount', key, state: fresh, mount });
        continue;
      }
      const before = state.mount;
      state.mount = mount;
      if (before.mountPoint !== mount.mountPoint && (this[REPORTED](mount) || this[REPORTED](before))) {
        this.#enqueue({ type: 'move', key, state, mount, before });
      }
      const remounted = before.options !== mount.options || before.superOptions !== mount.superOptions ||
        before.isReadOnly !== mount.isReadOnly;
      if (remounted && this[REPORTED](mount)) this.#enqueue({ type: 'remount', key, state, mount, before });
    }
  }

  // A failure of the add-on's watch, as a table-read error.
  #fail(error) {
    if (!(error instanceof Error) || error.code === undefined) {
      const errno = error && typeof error.errno === 'number' ? error.errno : 5;
      error = tableReadError({ errno, cause: error });
    }
    this[FAIL](error);
  }

  #enqueue(event) {
    event.ready = false;
    event.record = null;
    event.points = event.type === 'move' ? [event.before.mountPoint, event.mount.mountPoint] : [event.mount.mountPoint];
    this.#queue.push(event);
    if (event.type === 'unmount') {
      event.ready = true;
      this.#scheduleFlush();
      return;
    }
    const { mount } = event;
    const skipped = this[SKIPPED](mount);
    if (skipped) {
      event.record = skipped;
      event.ready = true;
      this.#scheduleFlush();
      return;
    }
    // Each measurement has a signal of its own, which close() aborts: the
    // caller's signal has one listener per watcher, however many are pending.
    const controller = new AbortController();
    this.#measuring.add(controller);
    const gate = limits({ timeoutMs: this.#options.timeoutMs, signal: controller.signal }, performance.now());
    const unique = this.#unique ? event.key : undefined;
    const measured = (this.#measure && this.#measure(mount, unique, gate)) || listedRecord(mount, gate, unique);
    measured.then((record) => {
      this.#measuring.delete(controller);
      if (this[CLOSED]) return;
      event.record = record || tableRecord(mount);
      event.ready = true;
      this.#scheduleFlush();
    });
  }

  // One flush for all the events that got ready meanwhile.
  #scheduleFlush() {
    if (this.#flushing) return;
    this.#flushing = true;
    queueMicrotask(() => {
      this.#flushing = false;
      this.#flush();
    });
  }

  // Emits, in order, each event that is ready and has no earlier event of
  // its mount or of its mount point still waiting.
  #flush() {
    const held = new Set(); // keys and mount points of events still waiting
    const waiting = [];
    for (const event of this.#queue) {
      if (this[CLOSED]) return;
      if (event.ready && !held.has(event.key) && !event.points.some((point) => held.has(point))) {
        this[CHANGE](event.type, event.state, event.record, event.before);
        continue;
      }
      waiting.push(event);
      held.add(event.key);
      for (const point of event.points) held.add(point);
    }
    this.#queue = waiting;
  }

  [STOP]() {
    if (this.#watchId !== null) native().unwatch(this.#watchId);
    this.#watchId = null;
    this.#queue = [];
    for (const controller of this.#measuring) controller.abort();
    this.#measuring.clear();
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
}

function watchVolumes(options) {
  // Another mount table (root or pid): lib/host-view-watch.js.
  const view = require('./host-view').checkView(options);
  if (view) return new (require('./host-view-watch').HostViewWatcher)(checkWatchOptions(options), view);
  return new VolumeWatcher(checkWatchOptions(options));
}

// A watcher whose measurements `measure(mount, unique, gate)` may take over
// (a promise of the record, or null to measure here): the command's reader.
function watchVolumesWith(options, hooks) {
  return new VolumeWatcher(checkWatchOptions(options), hooks);
}

// How the watch of `watcher` learns the changes: 'fanotify', 'listmount' or
// 'table' (see src/mounts/mount_watch.h); undefined before it started.
function watchPathOf(watcher) {
  return watchPaths.get(watcher);
}

module.exports = { watchVolumes, watchVolumesWith, watchPathOf, VolumeWatcher };
