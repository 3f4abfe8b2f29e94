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

// The decoded name of the first link in `dir` that leads to block device
// `rdev` (a bigint dev_t), or null.
async function findLinkTo(dir, rdev) {
  let names;
  try {
    names = await fs.promises.readdir(dir);
  } catch {
    return null; // no udev, or no such links
  }
  for (const name of names.sort()) {
    try {
      const stats = await fs.promises.stat(path.join(dir, name), { bigint: true });
      if (stats.isBlockDevice() && stats.rdev === rdev) return decodeUdevName(name);
    } catch {
      // a dangling link: not ours
    }
  }
  return null;
}

// { uuid, label } of block device `rdev` as udev names it; each null when
// udev has no link for it.
async function readUdevIdentity(rdev, { uuid = true, label = true } = {}) {
  const [foundUuid, foundLabel] = await Promise.all([
    uuid ? findLinkTo(path.join(DISK_DIR, 'by-uuid'), rdev) : null,
    label ? findLinkTo(path.join(DISK_DIR, 'by-label'), rdev) : null,
  ]);
  return { uuid: foundUuid, label: foundLabel };
}

module.exports = { DISK_DIR, decodeUdevName, makeDevice, readUdevIdentity };
