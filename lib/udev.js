'use strict';
// UUID and label of a block device as udev recorded them (ID_FS_UUID_ENC,
// ID_FS_LABEL_ENC in /run/udev/data, the names of its /dev/disk/by-uuid and
// by-label links). Anyone may read them, while reading the device needs
// access to it, which non-root users usually lack. The add-on takes them
// only from a record of the device as it is now; they are decoded here.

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

module.exports = { decodeUdevName };
