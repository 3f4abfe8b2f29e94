'use strict';
// How the command prints byte counts, with df's options and df's output:
// human sizes in powers of 1024 (-h, the default) or of 1000 (-H, --si), or
// counts of blocks of a size (-B SIZE, -k, --bytes), each with the header df
// prints for its size column. Pure: a units object is made from the option
// once and formats figures.
const { humanSize, exactCount } = require('../table');

const LETTERS = 'KMGTPEZYRQ';

// The integer in df's SIZE, the part before any unit letter: decimal, or
// 0x hexadecimal and 0 octal as strtoumax takes them.
function leadingNumber(text) {
  const match = /^(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)/.exec(text);
  if (!match) return { number: null, rest: text };
  const [digits] = match;
  const number = /^0[xX]/.test(digits) ? BigInt(digits) : digits.length > 1 && digits[0] === '0'
    ? BigInt(`0o${digits.slice(1)}`) : BigInt(digits);
  return { number, rest: text.slice(digits.length) };
}

// df's SIZE: an integer and an optional unit (K, M, G, ... powers of 1024;
// KB, MB, ... powers of 1000; KiB, MiB, ... powers of 1024), or a unit
// alone, which then also follows every figure ("-BM": 5M). "human-readable"
// and "si" are -h and -H. A leading "'" (digit grouping) changes nothing in
// the C locale. Throws a message for anything else, as df says it.
function parseBlockSize(spec) {
  const given = spec;
  if (spec.startsWith("'")) spec = spec.slice(1);
  if (spec === 'human-readable') return humanUnits(1024);
  if (spec === 'si') return humanUnits(1000);
  const { number, rest } = leadingNumber(spec);
  let unit = number ?? 1n;
  let flags = {};
  if (rest !== '') {
    const match = /^([kKmMgGtTpPeEzZyYrRqQ])(iB|B|D)?$/.exec(rest);
    if (!match) throw new Error(`invalid ${number === null ? '' : 'suffix in '}-B argument '${given}'`);
    const [, letter, tail] = match;
    unit *= (tail === 'B' || tail === 'D' ? 1000n : 1024n) ** BigInt(LETTERS.indexOf(letter.toUpperCase()) + 1);
    // A unit given without a number is printed after each figure: with
    // "B" in df's SI form (kB, MB), with "iB" as KiB, MiB.
    if (number === null) flags = { base1024: tail !== 'B', withB: tail === 'B' || tail === 'iB' };
  }
  if (unit === 0n) throw new Error(`invalid -B argument '${given}'`);
  return blockUnits(unit, number === null && rest !== '' ? unitSuffix(unit, flags) : null, flags);
}

// The letter (and B) that names a unit, as df prints it after figures: the
// power of the base (1024 unless base1024 is false) that reaches it.
function unitSuffix(unit, { base1024, withB }) {
  const base = base1024 ? 1024n : 1000n;
  let exponent = 0;
  for (let power = 1n; power < unit; power *= base) exponent++;
  const letter = exponent === 0 ? '' : !base1024 && exponent === 1 ? 'k' : LETTERS[exponent - 1];
  return `${letter}${withB ? `${base1024 && exponent ? 'i' : ''}B` : ''}`;
}

// The header of the size column for a block size, as df makes it: the
// size in the base that divides it more often (1024 when it is neither's
// multiple, unless the unit was given in powers of 1000), scaled, without
// ".0", then "-blocks": 1K-blocks, 1M-blocks, 1kB-blocks, 1B-blocks.
function blocksHeader(unit, { base1024 = false, withB = false } = {}) {
  let q1000 = unit;
  let q1024 = unit;
  let by1000;
  let by1024;
  do {
    by1000 = q1000 % 1000n === 0n;
    q1000 /= 1000n;
    by1024 = q1024 % 1024n === 0n;
    q1024 /= 1024n;
  } while (by1000 && by1024);
  let use1024 = base1024;
  if (by1000 !== by1024) use1024 = by1024;
  const bytesMark = withB || !use1024;
  const human = humanSize(unit, { base: use1024 ? 1024 : 1000 }).replace(/\.0(?=\D|$)/, '');
  const exponent = /[A-Za-z]$/.test(human);
  return `${human}${bytesMark ? `${use1024 && exponent ? 'i' : ''}B` : ''}-blocks`;
}

// Units: `format(bytes)` gives a figure's text ("-" for unknown), `count`
// an inode count's (exact, but scaled as sizes under -h and -H, as df
// does); `header` the size column's header in zavolt's table (null: its
// own), `dfHeaders` the size, avail and use% headers of df's layout (-P).
function humanUnits(base, { inodes = true } = {}) {
  return {
    human: true,
    format: (bytes) => (bytes == null ? '-' : humanSize(bytes, { base })),
    count: inodes ? (n) => (n == null ? '-' : humanSize(n, { base })) : exactCount,
    header: null,
    dfHeaders: { size: 'Size', avail: 'Avail', pcent: 'Use%' },
  };
}

const ceilDiv = (a, b) => (a + b - 1n) / b;

function blockUnits(unit, suffix, headerOptions = {}, { header } = {}) {
  const shown = suffix ?? '';
  return {
    human: false,
    unit,
    format: (bytes) => (bytes == null ? '-' : `${ceilDiv(BigInt(bytes), unit)}${shown}`),
    count: exactCount,
    header: header === undefined ? blocksHeader(unit, headerOptions) : header,
    dfHeaders: { size: `${unit}-blocks`, avail: 'Available', pcent: 'Capacity' },
  };
}

// The units the size options ask for, the last one given winning as in df:
// `choices` lists them in command-line order as { option, value }.
// Without one, human sizes and exact inode counts (-P alone: 1024-byte
// blocks); --bytes keeps the table's own header.
function unitsFor(choices, { portability = false } = {}) {
  const last = choices[choices.length - 1];
  if (!last) return portability ? blockUnits(1024n, null) : humanUnits(1024, { inodes: false });
  switch (last.option) {
    case 'human-readable': return humanUnits(1024);
    case 'si': return humanUnits(1000);
    case 'k': return blockUnits(1024n, null);
    case 'bytes': return blockUnits(1n, null, {}, { header: null });
    default: return parseBlockSize(last.value);
  }
}

module.exports = { parseBlockSize, blocksHeader, unitsFor, humanUnits };
