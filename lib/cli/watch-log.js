'use strict';
// zavolt --watch: the changes of the mounted volumes as a log. A header
// line first, then a line per change: its time (HH:MM:SS.mmm, local), the
// action as findmnt --poll names it (mount, unmount, remount, move), then
// the volume's row in the columns -o or -i ask for. The columns keep their
// widths, set from the header and the mounts there are at the start, and
// grow only when a value needs more. With --json, one change object per
// line, with an ISO `time` first. Colour marks a failure only.
const { COLUMNS, GAP, STYLES, RESET, cells, defaultColumns } = require('../table');
const { SKIPPED_NETWORK, tableRecord } = require('../record');
const { typeSelected, listedMounts, errorJson, canHang } = require('./listing');
const { reachedMounts } = require('../mount-table');
const { watchThroughReader } = require('../watch-reader');
const { unitsFor } = require('./sizes');

const FIGURES_OF_FAILURE = ['bar', 'pcent', 'ipcent'];
const TIME = 'TIME';
const ACTION = 'ACTION';
const ACTION_WIDTH = 'unmount'.length;

const two = (n) => String(n).padStart(2, '0');
const clock = (date) => `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.` +
  String(date.getMilliseconds()).padStart(3, '0');
const TIME_WIDTH = clock(new Date(0)).length;

const width = (text) => [...text].length;

// What a change's row shows: the record, with a move's mount point as
// "old → new", and in place of the figures of a volume that was not
// measured why not: nothing for an unmount, `covered` for a mount covered
// before it could be measured (a skipped network volume says `skipped`).
function shownRecord({ type, volume, previous }) {
  const shown = { ...volume };
  if (type === 'move' && previous) shown.mountPoint = `${previous.mountPoint} → ${volume.mountPoint}`;
  if (type === 'unmount') shown.note = '';
  else if (volume.size == null && !volume.error && volume.status !== SKIPPED_NETWORK) shown.note = 'covered';
  return shown;
}

// The log's lines: `keys` are the columns, `units` prints the figures,
// `start` are records whose texts set the first widths.
class WatchLog {
  #keys;
  #units;
  #color;
  #widths;

  constructor({ keys, units, color = false, start = [] }) {
    this.#keys = keys;
    this.#units = units;
    this.#color = color;
    this.#widths = new Map(keys.map((key) => [key, width(this.#header(key))]));
    // Only their texts count: their figures are not known yet.
    for (const record of start) this.#grow(cells({ ...record, note: '' }, keys, { size: units.format, count: units.count }));
  }

  #header(key) {
    return key === 'size' && this.#units.header ? this.#units.header : COLUMNS[key].header;
  }

  #grow(row) {
    for (const key of this.#keys) this.#widths.set(key, Math.max(this.#widths.get(key), width(row[key])));
  }

  #join(first, second, texts, styleOf = () => null) {
    const parts = [first.padEnd(TIME_WIDTH), second.padEnd(ACTION_WIDTH)];
    this.#keys.forEach((key, i) => {
      const text = texts[key];
      const pad = ' '.repeat(this.#widths.get(key) - width(text));
      const style = styleOf(key);
      const painted = this.#color && style && text ? `${STYLES[style]}${text}${RESET}` : text;
      parts.push(COLUMNS[key].right ? pad + painted : i === this.#keys.length - 1 ? painted : painted + pad);
    });
    return `${parts.join(GAP).trimEnd()}\n`;
  }

  header() {
    return this.#join(TIME, ACTION, Object.fromEntries(this.#keys.map((key) => [key, this.#header(key)])));
  }

  line(change, date = new Date()) {
    const row = cells(shownRecord(change), this.#keys, { size: this.#units.format, count: this.#units.count });
    this.#grow(row);
    // Colour marks what happened to a volume that failed, nothing else.
    const failed = (key) => (row.level === 'failed' && FIGURES_OF_FAILURE.includes(key) && row[key] !== '-' ? 'failed' : null);
    return this.#join(clock(date), change.type, row, failed);
  }
}

const withErrors = (key, value) => (value instanceof Error ? errorJson(value) : value);
const jsonLine = (change, date = new Date()) => `${JSON.stringify({ time: date.toISOString(), ...change }, withErrors)}\n`;

// Whether a change concerns the volumes that hold the paths: the mount
// point it names (or a move's old one) held one of them before the change
// or holds one after it, a mount that comes to cover a path included.
// `holders()` gives the mount points that hold the paths now.
function pathFilter(holders) {
  let before = holders();
  return ({ volume, previous }) => {
    const now = holders();
    const points = [volume.mountPoint, ...(previous ? [previous.mountPoint] : [])];
    const concerned = points.some((point) => before.has(point) || now.has(point));
    before = now;
    return concerned;
  };
}

// Runs the log until SIGINT or SIGTERM (status 0); status 1 when the table
// cannot be watched. `lexicalMount(lookup)` gives the mount a path's text
// names now. The watcher's measurements are on the add-on's own threads,
// which do not keep a process from exiting.
function runWatch(command, stdout, stderr, { color, lexicalMount }) {
  const zavolt = require('../..');
  const units = unitsFor(command.size ? [command.size] : []);
  const keys = command.output || defaultColumns({ inodes: command.inodes });
  const includeSystem = command.all || command.types.length > 0;
  const hostView = require('../metrics/args').viewOf(command);
  return Promise.resolve().then(() => reachedMounts(hostView)).then((reached) => new Promise((resolve) => {
    // The first widths: the mounts a listing would show, and the paths
    // themselves (a mount may come to cover one).
    const listed = listedMounts(reached, command).map(tableRecord);
    const pathRows = command.paths.map((p) => ({ mountPoint: require('node:path').resolve(p), path: p }));
    const log = new WatchLog({ keys, units, color, start: [...listed, ...pathRows] });
    const concerned = command.paths.length === 0 ? () => true
      : pathFilter(() => new Set(command.lookups.map((p) => lexicalMount(p)).filter(Boolean).map((m) => m.mountPoint)));
    let watcher;
    const finish = (status) => {
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      if (watcher) watcher.close();
      resolve(status);
    };
    const onSignal = () => finish(0);
    process.on('SIGINT', onSignal);
    process.on('SIGTERM', onSignal);
    // Mounts that can hang are measured by a reader (lib/watch-reader.js),
    // so that the command ends at once when told to; another table's
    // (--root, --task) here, through the package's gate.
    const options = { includeSystem, skipNetworkVolumes: command.local, timeoutMs: command.timeoutMs };
    watcher = Object.keys(hostView).length > 0
      ? zavolt.watchVolumes({ ...options, ...hostView })
      : watchThroughReader(options, canHang);
    // Once the header is out, every change is seen.
    if (!command.json) stdout.write(log.header());
    watcher.on('error', (error) => {
      stderr.write(`zavolt: cannot watch the mount table: ${error.message}\n`);
      finish(1);
    });
    watcher.on('change', (change) => {
      if (!concerned(change)) return;
      if (!typeSelected(command, change.volume.fstype)) return;
      if (!includeSystem && change.volume.isSystemVolume) return;
      stdout.write(command.json ? jsonLine(change) : log.line(change));
    });
  }));
}

module.exports = { runWatch, WatchLog, shownRecord, pathFilter, clock };
