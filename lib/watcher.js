'use strict';
// What every watcher of the mounted volumes shares, whichever way it learns
// the changes (lib/watch.js for the process's own table, lib/host-view-watch.js
// for another one): its options, the signal that closes it, the shape of a
// change and its emission, its end, and the loops over it.
//
// A loop (`for await (const change of watcher)`) is an async generator: it
// gets the changes made from its start on, buffered while it is busy, at
// most `maxQueue` of them (2048 by default, as fs.promises.watch). A change
// that finds the buffer full is dropped with `overflow: 'ignore'` (the
// default), and a warning (code ZAVOLT_WATCH_QUEUE_OVERFLOW) says so once
// per loop; with `overflow: 'throw'` the buffer is emptied and the loop
// throws an Error with code ERR_ZAVOLT_WATCH_QUEUE_OVERFLOW at its next
// step. The 'change' event is never held back nor dropped. Leaving a loop,
// by break, return, throw or its error, closes the watcher.
const { EventEmitter } = require('node:events');
const { isSystemMount, isNetworkMount } = require('./volume-kinds');
const { checkOptions } = require('./options');
const { invalidArgType, invalidArgValue, outOfRange, abortError } = require('./errors');
const { tableRecord, skippedRecord, unmountedRecord } = require('./record');
const { listVolumes } = require('./volume-info');

const DEFAULT_MAX_QUEUE = 2048;
const OVERFLOWS = ['ignore', 'throw'];

// The options of watchVolumes, checked: those of listVolumes' own mounts,
// then `persistent`, `maxQueue` and `overflow`.
function checkWatchOptions(options) {
  const checked = checkOptions(options, { includeSystem: true });
  const given = options === undefined ? {} : options;
  const { persistent, maxQueue = DEFAULT_MAX_QUEUE, overflow = 'ignore' } = given;
  if (persistent !== undefined && typeof persistent !== 'boolean') {
    throw invalidArgType('options.persistent', 'of type boolean', persistent);
  }
  checked.persistent = persistent !== false;
  if (typeof maxQueue !== 'number') throw invalidArgType('options.maxQueue', 'of type number', maxQueue);
  if (!Number.isInteger(maxQueue)) throw outOfRange('options.maxQueue', 'an integer', maxQueue);
  if (maxQueue < 1 || maxQueue > Number.MAX_SAFE_INTEGER) {
    throw outOfRange('options.maxQueue', `>= 1 && <= ${Number.MAX_SAFE_INTEGER}`, maxQueue);
  }
  checked.maxQueue = maxQueue;
  if (!OVERFLOWS.includes(overflow)) {
    throw invalidArgValue('options.overflow', `must be one of: ${OVERFLOWS.map((o) => `'${o}'`).join(', ')}`, overflow);
  }
  checked.overflow = overflow;
  return checked;
}

function queueOverflowError(maxQueue) {
  const error = new Error(`watchVolumes() queued more than ${maxQueue} changes for a loop that did not take them`);
  error.code = 'ERR_ZAVOLT_WATCH_QUEUE_OVERFLOW';
  return error;
}

const END = Symbol('end');

// The changes one loop has not taken yet, and how it is to end.
class LoopQueue {
  #buffer = [];
  #waiting = null; // { resolve, reject } of the loop's take()
  #ending = null; // { error } once the loop is to end (error null: done)
  #maxQueue;
  #overflow;
  #warned = false;

  constructor({ maxQueue, overflow }) {
    this.#maxQueue = maxQueue;
    this.#overflow = overflow;
  }

  push(change) {
    if (this.#ending) return;
    if (this.#waiting) {
      const { resolve } = this.#waiting;
      this.#waiting = null;
      resolve(change);
    } else if (this.#buffer.length < this.#maxQueue) {
      this.#buffer.push(change);
    } else if (this.#overflow === 'throw') {
      this.#buffer.length = 0;
      this.end(queueOverflowError(this.#maxQueue));
    } else if (!this.#warned) {
      this.#warned = true;
      process.emitWarning(`watchVolumes(): a loop fell more than ${this.#maxQueue} changes behind; ` +
        'the changes that found its queue full were dropped', { code: 'ZAVOLT_WATCH_QUEUE_OVERFLOW' });
    }
  }

  // The loop ends once it has taken what is buffered: with `error`, or done.
  end(error) {
    if (!this.#ending) this.#ending = { error };
    if (!this.#waiting || this.#buffer.length > 0) return;
    const { resolve, reject } = this.#waiting;
    this.#waiting = null;
    if (error) reject(error);
    else resolve(END);
  }

  // The next change, END, or the error the loop ends with.
  take() {
    if (this.#buffer.length > 0) return Promise.resolve(this.#buffer.shift());
    if (this.#ending) return this.#ending.error ? Promise.reject(this.#ending.error) : Promise.resolve(END);
    return new Promise((resolve, reject) => {
      this.#waiting = { resolve, reject };
    });
  }
}

// The members a watcher's own kind uses (symbols: not part of its API).
const CLOSED = Symbol('closed');
const REPORTED = Symbol('reported');
const SKIPPED = Symbol('skipped');
const FAIL = Symbol('fail');
const CHANGE = Symbol('change');
const STOP = Symbol('stop');

class Watcher extends EventEmitter {
  #options;
  #view;
  #closed = false;
  #abortedBySignal = false;
  #onAbort = null;
  #loops = new Set();

  // `options` as checkWatchOptions gives them; `view` the other table's
  // { root } or { pid }, or null. A kind of watcher starts watching after
  // this, unless it is closed already (an aborted signal).
  constructor(options, view = null) {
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
  }

  get [CLOSED]() {
    return this.#closed;
  }

  // Whether changes of `mount` are reported.
  [REPORTED](mount) {
    return this.#options.includeSystem || !isSystemMount(mount);
  }

  // The record of a network volume reported without being touched, or null
  // for a mount to measure.
  [SKIPPED](mount) {
    return this.#options.skipNetworkVolumes && isNetworkMount(mount) ? skippedRecord(mount) : null;
  }

  // The watch cannot go on: every loop throws `error` (once it has taken
  // what is buffered), 'error' is emitted if anyone listens, and the watcher
  // closes.
  [FAIL](error) {
    if (this.#closed) return;
    for (const loop of this.#loops) loop.end(error);
    if (this.listenerCount('error') > 0) this.emit('error', error);
    this.close();
  }

  // Emits the change of `type` of the mount whose { mount, record } is
  // `state`: `record` its record now, `before` its mount before a move or
  // remount. An unmount has the last record known, capacity null.
  [CHANGE](type, state, record, before) {
    let change;
    if (type === 'unmount') {
      change = { type, volume: unmountedRecord(state.record || tableRecord(state.mount)) };
    } else {
      change = { type, volume: record };
      if (type !== 'mount') change.previous = state.record || tableRecord(before);
      state.record = record;
    }
    for (const loop of this.#loops) loop.push(change);
    this.emit('change', change);
  }

  // What a kind of watcher gives up when it closes.
  [STOP]() {}

  // Stops watching; no event follows. Pending measurements are given up.
  close() {
    if (this.#closed) return;
    this.#closed = true;
    this[STOP]();
    if (this.#onAbort) this.#options.signal.removeEventListener('abort', this.#onAbort);
    const error = this.#abortedBySignal ? abortError(this.#options.signal) : null;
    for (const loop of this.#loops) loop.end(error);
    process.nextTick(() => this.emit('close'));
  }

  // The volumes now, as listVolumes gives them with the watcher's options.
  volumes() {
    const { includeSystem, skipNetworkVolumes, timeoutMs, signal } = this.#options;
    return listVolumes({ includeSystem, skipNetworkVolumes, timeoutMs, signal, ...this.#view });
  }

  // Every change from the loop's start on, buffered as the file's head says.
  // The loop ends when the watcher is closed; it throws the watcher's error,
  // and an AbortError when the signal ended it. Leaving it closes the
  // watcher.
  async *[Symbol.asyncIterator]() {
    const queue = new LoopQueue(this.#options);
    if (this.#closed) queue.end(this.#abortedBySignal ? abortError(this.#options.signal) : null);
    else this.#loops.add(queue);
    try {
      for (;;) {
        const change = await queue.take();
        if (change === END) return;
        yield change;
      }
    } finally {
      this.#loops.delete(queue);
      this.close();
    }
  }
}

module.exports = {
  Watcher, checkWatchOptions, CLOSED, REPORTED, SKIPPED, FAIL, CHANGE, STOP,
};
