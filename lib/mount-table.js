'use strict';
// The mount table of this process, from /proc/self/mountinfo, and which of its
// mounts holds a given path. Reading the table touches procfs only, never a
// mounted filesystem, so it cannot hang on a dead mount.
const fs = require('node:fs');

const MOUNTINFO = '/proc/self/mountinfo';

// The kernel writes space, tab, newline and backslash in paths as \ooo.
function unescapeOctal(text) {
  return text.replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8)));
}

function hasReadOnlyFlag(options) {
  return options.split(',').includes('ro');
}

// One line: "36 35 98:0 /root /mnt rw,noatime master:1 - ext3 /dev/root rw,errors=continue".
function parseMountInfoLine(line) {
  const fields = line.split(' ');
  const separator = fields.indexOf('-', 6);
  if (separator < 0 || fields.length < separator + 3) throw new Error(`malformed mountinfo line: ${line}`);
  const [id, parentId, device, root, mountPoint, options] = fields;
  const [major, minor] = device.split(':').map(Number);
  const [fstype, source] = fields.slice(separator + 1, separator + 3).map(unescapeOctal);
  // Super options are the last field; nothing after them holds a blank.
  const superOptions = unescapeOctal(fields.slice(separator + 3).join(' '));
  const mountOptions = unescapeOctal(options);
  return {
    id: Number(id),
    parentId: Number(parentId),
    major,
    minor,
    root: unescapeOctal(root),
    mountPoint: unescapeOctal(mountPoint),
    options: mountOptions,
    optionalFields: fields.slice(6, separator).map(unescapeOctal),
    fstype,
    source,
    superOptions,
    isReadOnly: hasReadOnlyFlag(mountOptions) || hasReadOnlyFlag(superOptions),
  };
}

// The whole table, in file order.
function parseMountInfo(text) {
  return text.split('\n').filter((line) => line !== '').map(parseMountInfoLine);
}

function isAtOrBelow(mountPoint, absolutePath) {
  if (mountPoint === '/') return absolutePath.startsWith('/');
  return absolutePath === mountPoint || absolutePath.startsWith(`${mountPoint}/`);
}

// The mount a lookup of `absolutePath` ends in: starting from the root mount,
// each longer prefix of the path that is a mount point of a mount on the
// current one moves to that mount, and to whatever is stacked on top of it
// (the child mounted on the same mount point). So an overmount wins over what
// it covers, and a mount below a covered mount point is not reached through
// the mount that covers it. The path must be absolute and normalised (no
// "..", no doubled "/"); the table is the process's own, so mount points are
// in the same namespace and root as the path.
function findMount(mounts, absolutePath) {
  const { byParent, base } = indexOf(mounts);
  if (!base) return longestPrefixMount(mounts, absolutePath);
  const climb = (mount, mountPoint) => {
    for (let steps = 0; steps < mounts.length; steps++) {
      const next = byParent.get(`${mount.id} ${mountPoint}`);
      if (!next) break;
      mount = next;
    }
    return mount;
  };
  let current = climb(base, '/');
  let prefix = '';
  for (const part of absolutePath.split('/').filter(Boolean)) {
    prefix += `/${part}`;
    current = climb(current, prefix);
  }
  return current;
}

// Per table, made once (a table is not changed after its first lookup): its
// mounts by "<parent id> <mount point>" (the last in file order wins a tie)
// and its root mount, the one on "/" whose parent is outside the table.
const indexes = new WeakMap();
function indexOf(mounts) {
  let index = indexes.get(mounts);
  if (!index) {
    const byParent = new Map();
    const ids = new Set(mounts.map((m) => m.id));
    for (const mount of mounts) {
      if (mount.parentId !== mount.id) byParent.set(`${mount.parentId} ${mount.mountPoint}`, mount);
    }
    const base = mounts.find((m) => m.mountPoint === '/' && (!ids.has(m.parentId) || m.parentId === m.id));
    index = { byParent, base };
    indexes.set(mounts, index);
  }
  return index;
}

// For a table without a root mount (a chroot's partial view): the mount with
// the longest mount point above the path, the last of equals.
function longestPrefixMount(mounts, absolutePath) {
  let best = null;
  for (const mount of mounts) {
    if (!isAtOrBelow(mount.mountPoint, absolutePath)) continue;
    if (!best || mount.mountPoint.length >= best.mountPoint.length) best = mount;
  }
  return best;
}

// Whether a lookup of the mount's own mount point reaches it; false for a
// mount covered by a later one on the same mount point or above it.
function isVisible(mounts, mount) {
  return findMount(mounts, mount.mountPoint) === mount;
}

// Read synchronously: procfs answers from memory and never hangs, and one
// read on this thread costs far less than the pool round trips of an
// asynchronous read (open, fstat, several reads of a file that reports no
// size, close), which would also compete with the gate for the pool.
async function getMounts() {
  return parseMountInfo(fs.readFileSync(MOUNTINFO, 'utf8'));
}

module.exports = { parseMountInfo, findMount, isVisible, getMounts };
