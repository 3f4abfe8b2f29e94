'use strict';
// The listing policy of zavolt, pure: which mounts a listing reads and which
// it may not touch in this process, which rows are shown and in what order,
// and the JSON form of the records.
const { isNetworkMount, isSystemMount, canHang } = require('../volume-kinds');
const { SORT_KEYS, byBytes } = require('./args');

// Whether -t and -x let a type through, as df's: with -t only the types
// named, never one named by -x.
function typeSelected({ types, excludeTypes }, fstype) {
  return (types.length === 0 || types.includes(fstype)) && !excludeTypes.includes(fstype);
}

// The mounts a listing reads, in mount-table order: without --all no system
// volume (unless -t names its type, as df -t shows any type it names),
// without network volumes under --local, and only the types -t and -x let
// through. Works on records as well as on mounts (both have fstype and
// mountPoint).
function listedMounts(mounts, command) {
  return mounts.filter((mount) =>
    (command.all || command.types.includes(mount.fstype) || !isSystemMount(mount)) &&
    !(command.local && isNetworkMount(mount)) &&
    typeSelected(command, mount.fstype));
}

// Whether the command may touch such a mount: the listing touches the
// mounts it lists; paths may lead to any mount by symbolic links, but never
// to a network mount under --local.
function mayHang(command, mounts) {
  const touched = command.paths.length > 0
    ? mounts.filter((mount) => !(command.local && isNetworkMount(mount)))
    : listedMounts(mounts, command);
  return touched.some(canHang);
}

// The rows in the order --sort and --reverse ask for: names ascending and
// figures largest first, unknown figures last either way; without --sort,
// as they came (mount-table order, or the order of the paths).
function sortRecords(records, { sort, reverse }) {
  if (!sort) return reverse ? [...records].reverse() : records;
  const { name, figure } = SORT_KEYS[sort];
  const direction = reverse ? -1 : 1;
  const keyed = records.map((record) => ({ record, key: name ? name(record) ?? '' : figure(record) }));
  const compare = (a, b) => {
    if (name) return byBytes(a.key, b.key);
    if (a.key == null || b.key == null) return 0;
    return b.key - a.key;
  };
  keyed.sort((a, b) => {
    if (figure && (a.key == null) !== (b.key == null)) return a.key == null ? 1 : -1;
    return direction * compare(a, b);
  });
  return keyed.map((k) => k.record);
}

// The root of each record's mount (as findmnt shows it after the source),
// joined by mount point: of mounts stacked on one mount point, the last in
// the table is the one a path reaches.
function withRoots(records, mounts) {
  const byMountPoint = new Map(mounts.map((m) => [m.mountPoint, m]));
  return records.map((record) => {
    const mount = byMountPoint.get(record.mountPoint);
    return mount ? { ...record, root: mount.root } : record;
  });
}

// Which filesystem a mount shows: its device number, and for btrfs the
// subvolume, which behaves as a filesystem of its own (own files, own st_dev).
function filesystemKey(mount) {
  const subvolume = /(?:^|,)subvolid=(\d+)(?:,|$)/.exec(mount.superOptions);
  return `${mount.major}:${mount.minor}${subvolume ? `:${subvolume[1]}` : ''}`;
}

// The listing without repeated mounts of one filesystem (bind mounts, the
// same device or tmpfs mounted twice): of the mounts with one filesystemKey
// the one showing the widest tree (shortest root, "/" for a plain mount) is
// kept, the first in the mount table of equals. Records are joined to the
// mount table by mount point; of mounts stacked on one mount point, the
// last in the table is the one a path reaches.
function withoutRepeats(records, mounts) {
  const byMountPoint = new Map(mounts.map((m) => [m.mountPoint, m]));
  const kept = new Map();
  records.forEach((record, index) => {
    const mount = byMountPoint.get(record.mountPoint);
    if (!mount) return kept.set(`record ${index}`, { index, rootLength: 0 });
    const key = filesystemKey(mount);
    const previous = kept.get(key);
    if (!previous || mount.root.length < previous.rootLength) kept.set(key, { index, rootLength: mount.root.length });
  });
  const indexes = new Set([...kept.values()].map((k) => k.index));
  return records.filter((_, index) => indexes.has(index));
}

// One row per path, in the order of the paths, as df prints them; `path`
// records the argument. Rows of one volume share the record of the first
// path that reached it, so they show one measurement. A path whose volume
// timed out still gets its row, shaped as listVolumes lists such a volume:
// the mount table's fields, null capacity and `error` (a timeout names the
// mount's table entry as its `mount`), as `failedRecord(mount, error)` makes it. Any
// other failure leaves the path without a row: it comes back in `failures`
// as { path, error }.
function volumesOfPaths(paths, settled, failedRecord) {
  const byVolume = new Map();
  const volumes = [];
  const failures = [];
  const add = (path, record) => {
    if (!byVolume.has(record.mountPoint)) byVolume.set(record.mountPoint, record);
    volumes.push({ path, ...byVolume.get(record.mountPoint) });
  };
  settled.forEach((result, i) => {
    if (result.status === 'fulfilled') return add(paths[i], result.value);
    const error = result.reason;
    const mount = error && error.code === 'ETIMEDOUT' && error.mount && error.mount.id ? error.mount : null;
    if (mount) add(paths[i], failedRecord(mount, error));
    else failures.push({ path: paths[i], error });
  });
  return { volumes, failures };
}

// The row of totals df's --total adds: the sums of the rows' figures (rows
// that were not measured count for nothing), "total" as its source and "-"
// as its mount point, type and file.
function totalRow(records) {
  const sum = (key) => records.reduce((n, r) => (r[key] == null || r.error ? n : n + r[key]), 0);
  return {
    path: '-',
    mountPoint: '-',
    fstype: '-',
    mountFrom: 'total',
    size: sum('size'),
    used: sum('used'),
    available: sum('available'),
    inodes: sum('inodes'),
    inodesUsed: sum('inodesUsed'),
    inodesFree: sum('inodesFree'),
    total: true,
  };
}

// The mount `df DEVICE` shows for a block device node: of the mounts
// `reached` (those no later mount covers) whose source is that node (both
// with their symbolic links resolved, by `realpath`), the one with the
// shortest mount point. null when the device is not mounted.
function mountOfDevice(device, reached, realpath) {
  let best = null;
  for (const mount of reached) {
    if (!mount.source.startsWith('/')) continue;
    if (realpath(mount.source) !== device) continue;
    if (!best || mount.mountPoint.length < best.mountPoint.length) best = mount;
  }
  return best;
}

// Error objects have no JSON form of their own: they are written as
// { name, code, message } and whatever else Node puts on its system errors
// (errno, syscall, path).
function errorJson(error) {
  if (!(error instanceof Error)) return { name: 'Error', message: String(error) };
  const { name, message } = error;
  const out = { name, code: error.code, message };
  for (const key of ['errno', 'syscall', 'path']) if (error[key] !== undefined) out[key] = error[key];
  return out;
}

function toJson(records) {
  return `${JSON.stringify(records, (key, value) => (value instanceof Error ? errorJson(value) : value), 2)}\n`;
}

module.exports = {
  typeSelected, listedMounts, canHang, mayHang, sortRecords, withRoots, withoutRepeats, volumesOfPaths,
  errorJson, toJson, totalRow, mountOfDevice,
};
