'use strict';
// UUID and label of a block device from the links udev keeps under
// /dev/disk/by-uuid and /dev/disk/by-label. Anyone may read them, while
// libblkid needs read access to the device itself, which non-root users
// usually lack. The links live on devtmpfs, never on the probed filesystem.
const fs = require('node:fs');
const path = require('node:path');

const DISK_DIR = '/dev/disk';

// udev writes each byte outside its safe set as \xNN; the bytes it keeps
// are UTF-8. "My\x20Disk" -> "My Disk".
function decodeUdevName(name) {
  const bytes = [];
  const pattern = /\\x([0-9a-fA-F]{2})/g;
  let last = 0;
  for (let match = pattern.exec(name); match; match = pattern.exec(name)) {
    bytes.push(Buffer.from(name.slice(last, match.index), 'utf8'), Buffer.from([parseInt(match[1], 16)]));
    last = pattern.lastIndex;
  }
  bytes.push(Buffer.from(name.slice(last), 'utf8'));
  return Buffer.concat(bytes).toString('utf8');
}

// Linux dev_t: 12 bits of major and 20 of minor, split as glibc's makedev.
function makeDevice(major, minor) {
  const ma = BigInt(major);
  const mi = BigInt(minor);
  return ((ma & 0xfffn) << 8n) | ((ma & ~0xfffn) << 32n) | (mi & 0xffn) | ((mi & ~0xffn) << 12n);
}

// Device number (a bigint dev_t) -> decoded name of the first link in
// `dir`, in name order, that leads to a block device.
async function readLinks(dir) {
  const byDevice = new Map();
  let names;
  try {
    names = await fs.promises.readdir(dir);
  } catch {
    return byDevice; // no udev, or no such links
  }
  const targets = await Promise.all(names.sort().map((name) =>
    fs.promises.stat(path.join(dir, name), { bigint: true }).catch(() => null))); // null: dangling
  names.forEach((name, i) => {
    const stats = targets[i];
    if (stats && stats.isBlockDevice() && !byDevice.has(stats.rdev)) byDevice.set(stats.rdev, decodeUdevName(name));
  });
  return byDevice;
}

// The identities udev knows: a function from a device number to { uuid,
// label }, each null when udev has no link for it. One read of the links
// serves any number of lookups.
async function readUdevIdentities() {
  const [uuids, labels] = await Promise.all([
    readLinks(path.join(DISK_DIR, 'by-uuid')),
    readLinks(path.join(DISK_DIR, 'by-label')),
  ]);
  return (rdev) => ({ uuid: uuids.get(rdev) ?? null, label: labels.get(rdev) ?? null });
}

module.exports = { decodeUdevName, makeDevice, readUdevIdentities };
