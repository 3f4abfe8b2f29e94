'use strict';
// From a path alone to the whole volume: the mount table says which mount
// holds the path and what it is; the add-on measures it and reads its
// identity; udev's links fill in a UUID or label libblkid could not read.
//
// Every call that touches the probed filesystem (realpath and the add-on)
// runs inside the timeout gate. The mount is found first from the absolute
// path and the mount table alone, so that the gate's per-mount rule and
// skipNetworkVolumes act before anything touches the filesystem.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { binding } = require('./binding');
const { defaultGate, abortError } = require('./timeouts');
const { getMounts, findMount, isVisible } = require('./mount-table');
const { isSystemMount, isNetworkMount, parseNetworkSource } = require('./volume-kinds');
const { makeDevice, readUdevIdentity } = require('./udev');
const { checkPath, checkOptions } = require('./options');
const { systemError, fromAddonError } = require('./errors');

const SKIPPED_NETWORK = 'skipped network volume';

// The block device behind a mount: { device, rdev }. `device` is the source
// when it is a block special file (it lives on devtmpfs, not on the probed
// filesystem), else the node sysfs names for the mount's device number;
// `rdev` the device number to look for among udev's links. Filesystems
// without a device of their own (tmpfs, proc, network, and btrfs, whose
// device numbers are anonymous) have major 0.
async function blockDeviceOf(mount) {
  const numbered = mount.major !== 0 ? makeDevice(mount.major, mount.minor) : null;
  const candidates = [];
  if (mount.source.startsWith('/dev/')) candidates.push(mount.source);
  if (numbered !== null) candidates.push(await sysfsDeviceNode(mount));
  for (const candidate of candidates) {
    if (!candidate) continue;
    try {
      const stats = await fs.promises.stat(candidate, { bigint: true });
      if (stats.isBlockDevice()) return { device: candidate, rdev: stats.rdev };
    } catch {
      // not there (a source such as /dev/root): try the next
    }
  }
  return { device: undefined, rdev: numbered };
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
  if (measured.volumeRole !== undefined) record.volumeRole = measured.volumeRole;
  return record;
}

// Measures `target` (a canonical path on `mount`) with the add-on and fills
// in what libblkid did not find from udev's links. Runs inside the gate.
async function measure(target, mount) {
  const { device, rdev } = await blockDeviceOf(mount);
  const request = { mountPoint: target, fstype: mount.fstype };
  if (device !== undefined) request.device = device;
  let metadata;
  try {
    metadata = await binding.getVolumeMetadata(request);
  } catch (error) {
    throw fromAddonError(error);
  }
  const record = volumeRecord(mount, metadata);
  if (rdev !== null && (record.uuid === null || record.label === null)) {
    const udev = await readUdevIdentity(rdev, { uuid: record.uuid === null, label: record.label === null });
    if (record.uuid === null) record.uuid = udev.uuid;
    if (record.label === null) record.label = udev.label;
  }
  return record;
}

// Only a table that does not reach the root (a chroot's) can leave a path
// without a mount.
function noMountError(target) {
  return systemError({ errno: os.constants.errno.ENOENT, syscall: 'mountinfo', path: target });
}

// The gate's options for what is left of the caller's time after `started`.
function remaining({ timeoutMs, signal }, started) {
  if (timeoutMs === 0) return { timeoutMs, signal };
  return { timeoutMs: Math.max(1, timeoutMs - (Date.now() - started)), signal };
}

async function resolveVolume(target, options, gate) {
  const started = Date.now();
  const absolute = path.resolve(target);
  const mounts = await getMounts();
  const lexical = findMount(mounts, absolute);
  if (!lexical) throw noMountError(absolute);
  if (options.skipNetworkVolumes && isNetworkMount(lexical)) return volumeRecord(lexical, null, SKIPPED_NETWORK);

  // realpath walks the path on the mount and can hang with it.
  const found = await gate.run(lexical.mountPoint, options, async () => {
    const canonical = await fs.promises.realpath(absolute);
    const mount = findMount(mounts, canonical);
    if (mount !== lexical) return { canonical, mount, record: null };
    return { canonical, mount, record: await measure(canonical, mount) };
  });
  if (found.record) return found.record;

  // A symbolic link led to another mount: that one is measured under its own
  // mount point, in the time left.
  const { canonical, mount } = found;
  if (!mount) throw noMountError(canonical);
  if (options.skipNetworkVolumes && isNetworkMount(mount)) return volumeRecord(mount, null, SKIPPED_NETWORK);
  return gate.run(mount.mountPoint, remaining(options, started), () => measure(canonical, mount));
}

async function getVolumeInfo(target, options) {
  const checkedPath = checkPath(target);
  const checked = checkOptions(options);
  if (checked.signal && checked.signal.aborted) throw abortError(checked.signal);
  return resolveVolume(checkedPath, checked, defaultGate);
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
  const records = await Promise.all(listed.map((mount) =>
    defaultGate.run(mount.mountPoint, checked, () => measure(mount.mountPoint, mount)).catch((error) => {
      const record = volumeRecord(mount, null);
      record.error = error;
      return record;
    })));
  if (signal && signal.aborted) throw abortError(signal);
  return records;
}

module.exports = { getVolumeInfo, listVolumes, SKIPPED_NETWORK, volumeRecord, resolveVolume };
