'use strict';
// The mount table of this process. The add-on reads /proc/self/mountinfo as
// bytes once, keeps it until the kernel signals a change, and walks it as
// the kernel walks a path; here the table is made into objects once per
// reading, so repeated calls cost nothing while the table is unchanged.
const path = require('node:path');
const { setImmediate: nextTurn } = require('node:timers/promises');
const { native } = require('./native');
const { checkView, viewTable } = require('./host-view');

let cached = { generation: 0, mounts: [], visible: [] };

// The numbers the add-on gives of each entry (its mounts()), in order:
// the index of the entry's object in the last table when its line is the
// same there (else -1), id, parentId, major, minor, read-only, and the
// number of its optional fields.
const NUMBERS = 7;
// Entries made in one go when the table is made ahead of a call: a few
// milliseconds' work, after which the event loop has its turn.
const SLICE = 1000;
const ALL = 2 ** 32 - 1;

// The table being made from the add-on's reading; `add` makes the objects
// of the next slice of its entries, from what mounts(start, count) gives:
// an entry whose line did not change keeps its object, the others are made
// here, each with its fields in the order getMounts documents.
function tableMaker(entries, previous) {
  const made = { generation: 0, mounts: [], visible: [] };
  let total = Infinity;
  return {
    made,
    get done() {
      return made.mounts.length >= total;
    },
    add(count) {
      const { generation, numbers, text, visible: shown, total: all } = entries.mounts(made.mounts.length, count);
      if (made.mounts.length === 0) made.generation = generation;
      else if (generation !== made.generation) return false; // another reading began meanwhile
      total = all;
      const fields = text.split('\0');
      const { mounts, visible } = made;
      let f = 0;
      for (let i = 0, n = 0; i < shown.length; i++, n += NUMBERS) {
        visible.push(shown[i] === 1);
        const kept = numbers[n];
        if (kept >= 0) {
          mounts.push(previous[kept]);
          continue;
        }
        const optional = numbers[n + 6];
        mounts.push(Object.freeze({
          id: numbers[n + 1],
          parentId: numbers[n + 2],
          major: numbers[n + 3],
          minor: numbers[n + 4],
          root: fields[f],
          mountPoint: fields[f + 1],
          options: fields[f + 2],
          optionalFields: Object.freeze(fields.slice(f + 6, f + 6 + optional)),
          fstype: fields[f + 3],
          source: fields[f + 4],
          superOptions: fields[f + 5],
          isReadOnly: numbers[n + 5] === 1,
        }));
        f += 6 + optional;
      }
      if (this.done) entries.adopt(made.generation, mounts);
      return true;
    },
  };
}

// { generation, mounts, visible }: the entries of the current reading in
// table order, frozen, and whether a lookup of each one's own mount point
// reaches it. Entries that did not change since the last reading are the
// same objects, frozen already.
function currentTable() {
  const entries = native();
  if (entries.generation() !== cached.generation) {
    const maker = tableMaker(entries, cached.mounts);
    maker.add(ALL);
    cached = maker.made;
  }
  return cached;
}

// Resolves once the table of the add-on's newest reading is made and shows
// the table as it is now: a reading that must be made is made on a thread
// of the add-on's, and its objects here a slice at a time, the event loop
// turning in between. Whatever gets in the way (another reading begun, a
// table that cannot be read) is left to currentTable().
async function tableReady() {
  const entries = native();
  await new Promise((resolve) => {
    if (entries.readTable(resolve)) resolve();
  });
  if (entries.generation() === cached.generation) return;
  const before = cached;
  const maker = tableMaker(entries, before.mounts);
  while (maker.add(SLICE) && !maker.done) {
    await nextTurn();
    if (cached !== before) return; // made meanwhile, by a call that could not wait
  }
  if (maker.done && cached === before) cached = maker.made;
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
