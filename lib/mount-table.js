'use strict';
// The mount table of this process. The add-on reads /proc/self/mountinfo as
// bytes once, keeps it until the kernel signals a change, and walks it as
// the kernel walks a path; here the table is made into objects once per
// reading, so repeated calls cost nothing while the table is unchanged.
const path = require('node:path');
const { native } = require('./native');
const { checkView, viewTable } = require('./host-view');

let cached = { generation: 0, mounts: [], visible: [] };

// { generation, mounts, visible }: the entries of the current reading in
// table order, frozen, and whether a lookup of each one's own mount point
// reaches it (the add-on's mounts()). Entries that did not change since the
// last reading are the same objects, frozen already.
function currentTable() {
  const entries = native();
  if (entries.generation() !== cached.generation) {
    const { generation, mounts, visible } = entries.mounts();
    for (const mount of mounts) if (!Object.isFrozen(mount)) Object.freeze(Object.freeze(mount).optionalFields);
    cached = { generation, mounts, visible };
  }
  return cached;
}

// The whole table, in file order (a new array each time); with `root` or
// `pid`, that of the host view (lib/host-view.js).
async function getMounts(options) {
  const view = checkView(options);
  return (view ? viewTable(view) : currentTable()).mounts.slice();
}

// The path's bytes in the lexical form the table is walked with: absolute
// (from the working directory), no ".", ".." or doubled "/". A Buffer keeps
// its bytes, whatever they are.
function lexicalBytes(absolute) {
  if (typeof absolute === 'string') return Buffer.from(path.posix.resolve(absolute));
  return Buffer.from(path.posix.resolve(absolute.toString('latin1')), 'latin1');
}

// The mount a lookup of `absolute` (a string or a Buffer) ends in, as the
// table says; null when it stays on a mount the table does not show.
function findMount(absolute) {
  return native().findMount(lexicalBytes(absolute));
}

// The mounts a lookup of each one's own mount point reaches, in table order
// (those no later mount covers); with `root` or `pid`, of the host view's.
function reachedMounts(options) {
  const view = checkView(options);
  const { mounts, visible } = view ? viewTable(view) : currentTable();
  return mounts.filter((mount, i) => visible[i]);
}

module.exports = { getMounts, currentTable, findMount, reachedMounts };
