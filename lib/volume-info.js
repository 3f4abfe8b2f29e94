'use strict';
// From a path alone to the whole volume: the mount table says which mount
// holds the path and what it is; the add-on measures it and reads its
// identity; udev's links fill in a UUID or label libblkid could not read.
//
// Every call that touches the probed filesystem (realpath and the add-on)
// runs inside the timeout gate. The mount is found first from the absolute
// path and the mount table alone, so that the gate's per-mount rule and
// skipNetworkVolumes act before anything touches the filesystem.
const { setMaxListeners } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { binding } = require('./binding');
const { defaultGate } = require('./timeouts');
const { getMounts, findMount, isVisible } = require('./mount-table');
const { isSystemMount, isNetworkMount, parseNetworkSource } = require('./volume-kinds');
const { makeDevice, readUdevIdentities } = require('./udev');
const { checkPath, checkOptions } = require('./options');
const { systemError, abortError, fromAddonError } = require('./errors');

const SKIPPED_NETWORK = 'skipped network volume';

// The block device behind a mount: { device, rdev, readable }. `device` is
// the source when it is a block special file (it lives on devtmpfs, not on
// the probed filesystem), else the node sysfs names for the mount's device
// number; `rdev` the device number to look for among udev's links;
// `readable` whether this process may read the device, which libblkid
// needs to probe it. Filesystems without a device of their own (tmpfs,
// proc, network, and btrfs, whose device numbers are anonymous) have major 0.
async function blockDeviceOf(mount) {
  const numbered = mount.major !== 0 ? makeDevice(mount.major, mount.minor) : null;
  const candidates = [];
  if (mount.source.startsWith('/dev/')) candidates.push(mount.source);
  if (numbered !== null) candidates.push(await sysfsDeviceNode(mount));
  for (const candidate of candidates) {
    if (!candidate) continue;
    try {
      const stats = await fs.promises.stat(candidate, { bigint: true });
      if (!stats.isBlockDevice()) continue;
      const readable = await fs.promises.access(candidate, fs.constants.R_OK).then(() => true, () => false);
      return { device: candidate, rdev: stats.rdev, readable };
    } catch {
      // not there (a source such as /dev/root): try the next
    }
  }
  return { device: undefined, rdev: numbered, readable: false };
}

// "/dev/vda" from /sys/dev/block/254:0/uevent's DEVNAME, or null.
async function sysfsDeviceNode({ major, minor }) {
  try {
    const uevent = await fs.promises.readFile(`/sys/dev/block/${major}:${minor}/uevent`, 'utf8');
    const name = /^DEVNAME=(.+)$/m.exec(uevent);
    return name ? path.join('/dev', name[1]) : null;
  } catch {
    return null;
  }
}

// The resolved record: `mountPoint`, then the add-on's fields in its own key
// order, completed from the mount table. `metadata` is the add-on's record,
// or null for a volume that was not measured (capacity null).
function volumeRecord(mount, metadata, status = metadata ? metadata.status : '') {
  const network = isNetworkMount(mount) ? parseNetworkSource(mount.fstype, mount.source) : null;
  const measured = metadata || {};
  const record = {
    mountPoint: mount.mountPoint,
    label: measured.label ?? null,
    fstype: mount.fstype,
    size: measured.size ?? null,
    used: measured.used ?? null,
    available: measured.available ?? null,
    uuid: measured.uuid ?? null,
  };
  if (measured.subvolumeUuid !== undefined) record.subvolumeUuid = measured.subvolumeUuid;
  if (measured.fsid !== undefined) record.fsid = measured.fsid;
  record.mountFrom = mount.source;
  record.mountName = measured.mountName ?? null;
  record.uri = network ? network.uri : null;
  record.status = status;
  if (network) record.remote = true;
  record.remoteHost = network ? network.remoteHost : null;
  record.remoteShare = network ? network.remoteShare : null;
  record.isSystemVolume = isSystemMount(mount);
  record.isReadOnly = mount.isReadOnly;
  return record;
}

// What the add-on is pointed at for `target`: a directory as it is; for
// anything else the directory holding it, which is on the same filesystem
// and subvolume (the btrfs subvolume of a file cannot be read through the
// file), unless the file is itself the mount point (a bind-mounted file).
async function probePath(target, mount) {
  if (target === mount.mountPoint) return target;
  const stats = await fs.promises.stat(target);
  return stats.isDirectory() ? target : path.dirname(target);
}

// The add-on's record for `target` (a canonical path on `mount`), asked
// with the mount's device and type. Runs inside the gate.
async function measure(target, mount, { device }) {
  const request = { mountPoint: await probePath(target, mount), fstype: mount.fstype };
  if (device !== undefined) request.device = device;
  try {
    return await binding.getVolumeMetadata(request);
  } catch (error) {
    throw fromAddonError(error);
  }
}

// Reads udev's links once, on first use.
function lazyUdev() {
  let identities = null;
  return () => {
    if (!identities) identities = readUdevIdentities();
    return identities;
  };
}

// The record of a measured volume, UUID and label taken from udev's links
// where libblkid could not read them. The links are on devtmpfs: this runs
// after the gate, not under the timeout.
async function measuredRecord(mount, metadata, { rdev, readable }, udevIdentities) {
  const record = volumeRecord(mount, metadata);
  if (rdev === null || (readable && record.uuid !== null && record.label !== null)) return record;
  const udev = (await udevIdentities())(rdev);
  // libblkid answers for a device it may not open from the cache file root
  // last wrote, which may describe an earlier filesystem on that device;
  // udev's links describe the current one. Where udev knows the device (it
  // has a UUID link to it) its answer wins, a missing label included.
  if (!readable && udev.uuid !== null) return Object.assign(record, udev);
  if (record.uuid === null) record.uuid = udev.uuid;
  if (record.label === null) record.label = udev.label;
  return record;
}

// Measures `target` on `mount` through the gate, keyed by the mount point.
async function measureThrough(gateOptions, target, mount, udevIdentities) {
  const block = await blockDeviceOf(mount);
  const metadata = await defaultGate.run(mount.mountPoint, gateOptions, () => measure(target, mount, block));
  return measuredRecord(mount, metadata, block, udevIdentities);
}

// Only a table that does not reach the root (a chroot's) can leave a path
// without a mount.
function noMountError(target) {
  return systemError({ errno: os.constants.errno.ENOENT, syscall: 'mountinfo', path: target });
}

// The gate's options for what is left of the caller's time after `started`.
function remaining({ timeoutMs, signal }, started) {
  if (timeoutMs === 0) return { timeoutMs, signal };
  return { timeoutMs: Math.max(1, timeoutMs - (Date.now() - started)), limitMs: timeoutMs, signal };
}

// realpath's own limit on the symbolic links of one path.
const MAX_LINKS = 40;

// Reads the symbolic links of `absolute` one at a time, as realpath would
// meet them, for as long as the path stays where the mount table says it
// leads: on `mount` (the mount of its normalised form) and the mounts above
// it. When a link turns the path onto another mount, it stops before
// touching anything there and resolves with { onward, links }: the path as
// it goes on from the link's target, so that the other mount can be skipped
// or given its own turn at the gate. Resolves with null when no link leaves
// the mount, or when something is unclear (an error, too many links, "." or
// ".." after what may not be a directory): realpath then resolves the whole
// path, reporting what is wrong as the kernel sees it, and meets nothing
// the mount table did not name.
async function leaveByLink(absolute, mounts, mount, links) {
  const rest = absolute.split('/').filter(Boolean);
  const trailing = absolute.endsWith('/') ? '/' : '';
  let resolved = '';
  let mayBeFile = false;
  while (rest.length > 0) {
    const part = rest.shift();
    if (part === '.' || part === '..') {
      if (mayBeFile) return null;
      if (part === '..') resolved = resolved.slice(0, resolved.lastIndexOf('/'));
      continue;
    }
    const next = `${resolved}/${part}`;
    let target;
    try {
      target = await fs.promises.readlink(next);
    } catch (error) {
      if (error.code !== 'EINVAL') return null;
      resolved = next; // not a link
      mayBeFile = true;
      continue;
    }
    if (++links > MAX_LINKS) return null;
    const followed = target.startsWith('/') ? target : `${resolved}/${target}`;
    const onward = rest.length ? `${followed}/${rest.join('/')}` : followed;
    if (findMount(mounts, path.resolve(onward)) !== mount) return { onward: `${onward}${trailing}`, links };
    if (target.startsWith('/')) resolved = '';
    rest.unshift(...target.split('/').filter(Boolean));
    mayBeFile = false;
  }
  return null;
}

async function resolveVolume(target, options) {
  // The mount is guessed from the normalised path; realpath gets the path as
  // given (made absolute), so that ".." after a symbolic link and a trailing
  // "/" after a file mean what they mean to the kernel.
  const absolute = path.isAbsolute(target) ? target : `${process.cwd()}/${target}`;
  const mounts = await getMounts();
  const started = Date.now();
  // Each turn is on the mount a path's normalised form names; a symbolic
  // link onto another mount gives that mount the next turn, in the time left.
  let asGiven = absolute;
  let links = 0;
  for (let first = true; ; first = false) {
    const lexical = findMount(mounts, path.resolve(asGiven));
    if (!lexical) throw noMountError(asGiven);
    if (options.skipNetworkVolumes && isNetworkMount(lexical)) return volumeRecord(lexical, null, SKIPPED_NETWORK);

    // realpath walks the path on the mount and can hang with it.
    const block = await blockDeviceOf(lexical);
    const turn = asGiven;
    const gateOptions = first ? options : remaining(options, started);
    const found = await defaultGate.run(lexical.mountPoint, gateOptions, async () => {
      const left = await leaveByLink(turn, mounts, lexical, links);
      if (left) return left;
      const canonical = await realpathOf(turn, absolute);
      const mount = findMount(mounts, canonical);
      if (mount !== lexical) return { canonical, mount, metadata: null };
      return { canonical, mount, metadata: await measure(canonical, mount, block) };
    });
    if (found.onward) {
      ({ onward: asGiven, links } = found);
      continue;
    }
    if (found.metadata) return measuredRecord(lexical, found.metadata, block, lazyUdev());

    // realpath ended on another mount (by a path leaveByLink left to it):
    // that one is measured under its own mount point, in the time left.
    const { canonical, mount } = found;
    if (!mount) throw noMountError(canonical);
    if (options.skipNetworkVolumes && isNetworkMount(mount)) return volumeRecord(mount, null, SKIPPED_NETWORK);
    return measureThrough(remaining(options, started), canonical, mount, lazyUdev());
  }
}

// realpath of `turn`, a path that `absolute` (the caller's) leads to; its
// failure names the caller's path, as realpath of that path would.
async function realpathOf(turn, absolute) {
  try {
    return await fs.promises.realpath(turn);
  } catch (error) {
    if (turn === absolute || typeof error.errno !== 'number') throw error;
    throw systemError({ errno: -error.errno, syscall: error.syscall, path: absolute });
  }
}

async function getVolumeInfo(target, options) {
  const checkedPath = checkPath(target);
  const checked = checkOptions(options);
  if (checked.signal && checked.signal.aborted) throw abortError(checked.signal);
  return resolveVolume(checkedPath, checked);
}

// The caller's signal relayed to one of the list's own, which the gate may
// give a listener per volume without Node warning of a listener leak.
function relayedSignal(signal) {
  if (!signal) return { relayed: undefined, release() {} };
  const controller = new AbortController();
  setMaxListeners(0, controller.signal);
  const onAbort = () => controller.abort(signal.reason);
  signal.addEventListener('abort', onAbort, { once: true });
  return { relayed: controller.signal, release: () => signal.removeEventListener('abort', onAbort) };
}

// Every volume a lookup can reach (a mount covered by a later one cannot be
// measured through its path and is left out), in mount-table order.
async function listVolumes(options) {
  const checked = checkOptions(options, { includeSystem: true });
  const { signal } = checked;
  if (signal && signal.aborted) throw abortError(signal);
  const mounts = await getMounts();
  const listed = mounts.filter((mount) => isVisible(mounts, mount) &&
    (checked.includeSystem || !isSystemMount(mount)) &&
    !(checked.skipNetworkVolumes && isNetworkMount(mount)));
  const udevIdentities = lazyUdev(); // shared by every volume of the list
  const { relayed, release } = relayedSignal(signal);
  const gateOptions = { timeoutMs: checked.timeoutMs, signal: relayed };
  let records;
  try {
    records = await Promise.all(listed.map((mount) =>
      measureThrough(gateOptions, mount.mountPoint, mount, udevIdentities).catch((error) => {
        const record = volumeRecord(mount, null);
        record.error = error;
        return record;
      })));
  } finally {
    release();
  }
  if (signal && signal.aborted) throw abortError(signal);
  return records;
}

module.exports = { getVolumeInfo, listVolumes, SKIPPED_NETWORK, volumeRecord };
