'use strict';
// The volumes as metric families, measured on demand: the mounts
// node_exporter's filesystem collector reports by default (or those the
// caller's type filters name), each measured at its mount point through
// the package's gate, all under one deadline; what could not be measured
// in time is there with its error. Collections asked for while one runs
// share it. With `watch`, the mount list is taken again only after the
// package's watch reported a change.
const { performance } = require('node:perf_hooks');
const { currentTable } = require('../mount-table');
const { isNetworkMount } = require('../volume-kinds');
const { recordOfListed } = require('../record');
const { probeAll, limits } = require('../timeouts');
const { checkOptions } = require('../options');
const { invalidArgType } = require('../errors');
const { checkView, viewTable, listedRequest } = require('../host-view');
const { reportedByDefault, metricFamilies, formatMetrics } = require('./format');

function checkTypes(options, key) {
  const value = options[key];
  if (value === undefined) return [];
  if (!Array.isArray(value) || value.some((type) => typeof type !== 'string')) {
    throw invalidArgType(`options.${key}`, 'an array of strings', value);
  }
  return [...value];
}

// { timeoutMs, skipNetworkVolumes, all, types, excludeTypes, view }.
function checkCollectorOptions(options = {}) {
  const { timeoutMs, skipNetworkVolumes } = checkOptions(options);
  if (options.all !== undefined && typeof options.all !== 'boolean') {
    throw invalidArgType('options.all', 'of type boolean', options.all);
  }
  return {
    timeoutMs, skipNetworkVolumes, all: Boolean(options.all), types: checkTypes(options, 'types'),
    excludeTypes: checkTypes(options, 'excludeTypes'), view: checkView(options),
  };
}

// The mounts a collection measures, in table order: those a lookup of
// their mount point reaches; node_exporter's by default (every one with
// `all`, and any of a type `types` names); only the types `types` names and
// none `excludeTypes` names; no network volume with skipNetworkVolumes.
function selectMounts({ mounts, visible }, { all, types, excludeTypes, skipNetworkVolumes }) {
  return mounts.filter((mount, i) => visible[i] &&
    (all || types.includes(mount.fstype) || reportedByDefault(mount)) &&
    (types.length === 0 || types.includes(mount.fstype)) && !excludeTypes.includes(mount.fstype) &&
    !(skipNetworkVolumes && isNetworkMount(mount)));
}

class VolumeCollector {
  #options;
  #inFlight = null;
  #watcher = null;
  #mounts = null; // the selected mounts, while no change was reported
  #writeMs = 0; // how long writing a collection takes, lately at most
  #texts = new WeakMap(); // measurement -> its text

  constructor(options, { watch = false } = {}) {
    this.#options = checkCollectorOptions(options);
    if (watch && !this.#options.view) {
      const { watchVolumes } = require('../watch');
      this.#watcher = watchVolumes({ includeSystem: true, persistent: false, timeoutMs: this.#options.timeoutMs });
      this.#watcher.on('change', () => {
        this.#mounts = null;
      });
      // The list is then taken per collection, as without a watch.
      this.#watcher.on('error', () => {
        this.#watcher = null;
        this.#mounts = null;
      });
    }
  }

  #selected() {
    const { view } = this.#options;
    if (this.#mounts) return this.#mounts;
    const mounts = selectMounts(view ? viewTable(view) : currentTable(), this.#options);
    if (this.#watcher) this.#mounts = mounts;
    return mounts;
  }

  // Resolves with [{ mount, record }] and the seconds the collection took;
  // rejects only when the table cannot be read.
  async #measure() {
    const started = performance.now();
    const { view, timeoutMs } = this.#options;
    const mounts = this.#selected();
    // The answer is due within the timeout, writing it included: the
    // measurements are given up that much earlier (at most half the time).
    const gate = limits({ timeoutMs }, started);
    if (gate.deadline !== undefined) gate.deadline -= Math.min(this.#writeMs, timeoutMs / 2);
    // A measured volume is labelled by the mount the kernel named for it, so
    // that its labels and figures are one mount's even when the list is a
    // change behind.
    const volumes = await probeAll(mounts.map((mount) => listedRequest(mount, view)), gate,
      (outcome, i) => {
        const record = recordOfListed(mounts[i], outcome);
        if (record === null) return null;
        const measured = outcome.result && outcome.result.kind === 'measured' && outcome.result.mount;
        return { mount: measured || mounts[i], record };
      });
    return { volumes: volumes.filter((volume) => volume !== null), durationSeconds: (performance.now() - started) / 1000 };
  }

  // The volumes now, as { volumes, durationSeconds }: one measurement for
  // every caller that asks while it runs.
  measure() {
    if (!this.#inFlight) {
      this.#inFlight = this.#measure().finally(() => {
        this.#inFlight = null;
      });
    }
    return this.#inFlight;
  }

  // The metric families of a measurement (format.js).
  async collect() {
    const { volumes, durationSeconds } = await this.measure();
    return this.#written(() => metricFamilies(volumes, { durationSeconds }));
  }

  // The metrics text of a measurement, written once for the scrapes that
  // share it.
  async text() {
    const measured = await this.measure();
    let text = this.#texts.get(measured);
    if (text === undefined) {
      const { volumes, durationSeconds } = measured;
      text = this.#written(() => formatMetrics(volumes, { durationSeconds }));
      this.#texts.set(measured, text);
    }
    return text;
  }

  // What `write` makes, and how long the longest of the last writes took.
  #written(write) {
    const from = performance.now();
    const made = write();
    const ms = performance.now() - from;
    this.#writeMs = Math.max(ms, this.#writeMs * 0.8);
    return made;
  }

  close() {
    if (this.#watcher) this.#watcher.close();
    this.#watcher = null;
  }
}

module.exports = { VolumeCollector, checkCollectorOptions, selectMounts };
