'use strict';
// The mount table of this process. The add-on reads /proc/self/mountinfo as
// bytes once, keeps it until the kernel signals a change, and walks it as
// the kernel walks a path; here the table is made into objects once per
// reading, so repeated calls cost nothing while the table is unchanged.
const path = require('node:path');
const { native } = require('./native');
const { checkView, viewTable } = require('./host-view');

let cached = { generation: 0, mounts: [], visible: [] };

// The numbers the add-on gives of each entry (its mounts()), in order:
// the index of the entry's object in the last table when its line is the
// same there (else -1), id, parentId, major, minor, read-only, and the
// number of its optional fields.
const NUMBERS = 7;

// The table of the add-on's current reading, made from what mounts() gives.
// An entry whose line did not change keeps its object; the others are
// made here, each with its fields in the order getMounts documents.
function readTable(entries) {
  const [generation, numbers, text, shown] = entries.mounts();
  const fields = text.split('\0');
  const count = shown.length;
  const mounts = new Array(count);
  const visible = new Array(count);
  let f = 0;
  for (let i = 0, n = 0; i < count; i++, n += NUMBERS) {
    visible[i] = shown[i] === 1;
    const kept = numbers[n];
    if (kept >= 0) {
      mounts[i] = cached.mounts[kept];
      continue;
    }
    const root = fields[f];
    const mountPoint = fields[f + 1];
    const options = fields[f + 2];
    const optionalFields = Object.freeze(fields.slice(f + 6, f + 6 + numbers[n + 6]));
    mounts[i] = Object.freeze({
      id: numbers[n + 1],
      parentId: numbers[n + 2],
      major: numbers[n + 3],
      minor: numbers[n + 4],
      root,
      mountPoint,
      options,
      optionalFields,
      fstype: fields[f + 3],
      source: fields[f + 4],
      superOptions: fields[f + 5],
      isReadOnly: numbers[n + 5] === 1,
    });
    f += 6 + numbers[n + 6];
  }
  entries.adopt(generation, mounts);
  return { generation, mounts, visible };
}

// { generation, mounts, visible }: the entries of the current reading in
// table order, frozen, and whether a lookup of each one's own mount point
// reaches it. Entries that did not change since the last reading are the
// same objects, frozen already.
function currentTable() {
  const entries = native();
  if (entries.generation() !== cached.generation) cached = readTable(entries);
  return cached;
}

// Resolves once the add-on's newest reading shows the table as it is now:
// a reading that must be made is made on a thread of the add-on's, not on
// this one. A table that cannot be read is left for currentTable() to
// report.
function tableReady() {
  return new Promise((resolve) => {
    if (native().readTable(resolve)) resolve();
  });
}

// The whole table, in file order (a new array each time); with `root` or
// `pid`, that of the host view (lib/host-view.js).
async function getMounts(options) {
  const view = checkView(options);
  if (view) return viewTable(view).mounts.slice();
  await tableReady();
  return currentTable().mounts.slice();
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

module.exports = { getMounts, currentTable, tableReady, findMount, reachedMounts };
