'use strict';
// Which path arguments this process may look up itself while the mount
// table holds mounts that can hang for good (FUSE, network, automount):
// those whose every prefix leads, by the table, to a mount that cannot hang,
// and none of whose prefixes is a symbolic link, which could lead anywhere.
// Such a path is walked by the kernel as by the table, so its lookup
// touches no mount that can hang. A prefix is looked at (lstat) only once
// the table has said that its mount cannot hang; one that cannot be looked
// at (gone, or not searchable) is left to the lookup, which fails the same
// way, but the rest of the path must still lead to mounts that cannot hang.
const { posix } = require('node:path');

// `lexicalMount(prefix)` gives the mount the table names for an absolute
// path's text, `lstat(prefix)` its lstat; each prefix is given as a string,
// or as a Buffer for a lookup that is one. `canHang(mount)` as listing.js
// says it. `seen` keeps what each prefix gave, across paths.
function safeToLookUp(lookup, { lexicalMount, lstat, canHang, seen = new Map() }) {
  const bytes = typeof lookup !== 'string';
  const absolute = posix.resolve(bytes ? lookup.toString('latin1') : lookup);
  const asLookup = (text) => (bytes ? Buffer.from(text, 'latin1') : text);
  let prefix = '';
  let looking = true;
  for (const part of ['', ...absolute.split('/').filter(Boolean)]) {
    prefix = part === '' ? '/' : `${prefix === '/' ? '' : prefix}/${part}`;
    const key = `${looking ? 'l' : 't'}${prefix}`;
    let verdict = seen.get(key);
    if (verdict === undefined) {
      const mount = lexicalMount(asLookup(prefix));
      if (!mount || canHang(mount)) verdict = 'unsafe';
      else if (!looking) verdict = 'unknown';
      else {
        try {
          verdict = lstat(asLookup(prefix)).isSymbolicLink() ? 'unsafe' : 'plain';
        } catch {
          verdict = 'unknown';
        }
      }
      seen.set(key, verdict);
    }
    if (verdict === 'unsafe') return false;
    if (verdict === 'unknown') looking = false;
  }
  return true;
}

// The indexes of the lookups this process may make, and of those to be
// made apart.
function splitPaths(lookups, options) {
  const seen = new Map();
  const own = [];
  const apart = [];
  lookups.forEach((lookup, i) => (safeToLookUp(lookup, { ...options, seen }) ? own : apart).push(i));
  return { own, apart };
}

// The block device node a path names, following symbolic links one at a
// time (as /dev/disk/by-label/data → ../../loop1), each looked at only
// where safeToLookUp allows its directory and the table's mount for it
// cannot hang: its absolute path (a string), or null when it is no block
// device or cannot be told safely. `readlink(path)` gives a link's text.
function deviceNode(lookup, { lexicalMount, lstat, readlink, canHang, seen = new Map() }) {
  let current = posix.resolve(typeof lookup === 'string' ? lookup : lookup.toString('latin1'));
  const options = { lexicalMount, lstat, canHang, seen };
  for (let hops = 0; hops < 40; hops++) {
    if (!safeToLookUp(posix.dirname(current), options)) return null;
    const mount = lexicalMount(current);
    if (!mount || canHang(mount)) return null;
    let stats;
    try {
      stats = lstat(current);
    } catch {
      return null;
    }
    if (stats.isBlockDevice()) return current;
    if (!stats.isSymbolicLink()) return null;
    try {
      current = posix.resolve(posix.dirname(current), String(readlink(current)));
    } catch {
      return null;
    }
  }
  return null;
}

module.exports = { safeToLookUp, splitPaths, deviceNode };
