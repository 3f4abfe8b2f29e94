'use strict';
// What a prebuilt add-on may ask of the machine it loads on: the two Node-API
// module entries as its only exports, glibc as its only shared libraries, and
// no glibc symbol version newer than 2.28 (Debian 10, RHEL 8, Ubuntu 20.04).
const { execFileSync } = require('node:child_process');

const GLIBC_LIMIT = '2.28';
const MODULE_ENTRIES = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
// glibc's own libraries and its dynamic loader.
const GLIBC_LIBRARY =
  /^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux[\w-]*\.so\.[12])$/;

function compareVersions(a, b) {
  const left = a.split('.').map(Number);
  const right = b.split('.').map(Number);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const difference = (left[i] ?? 0) - (right[i] ?? 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

// `objdump -T` lines whose glibc version is above the limit (or private),
// as "symbol@GLIBC_x.y".
function glibcSymbolsAbove(objdumpText, limit = GLIBC_LIMIT) {
  const found = [];
  for (const line of objdumpText.split('\n')) {
    const match = /\(?GLIBC_([\w.]+)\)?\s+(\S+)\s*$/.exec(line);
    if (!match) continue;
    const [, version, symbol] = match;
    if (!/^[\d.]+$/.test(version) || compareVersions(version, limit) > 0) found.push(`${symbol}@GLIBC_${version}`);
  }
  return found.sort();
}

// `readelf -d` NEEDED entries that are not part of glibc.
function neededBeyondGlibc(readelfText) {
  const needed = [...readelfText.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  return needed.filter((name) => !GLIBC_LIBRARY.test(name));
}

// `nm -D --defined-only` symbol names, sorted.
function definedSymbols(nmText) {
  return nmText
    .split('\n')
    .map((line) => line.trim().split(/\s+/).pop())
    .filter(Boolean)
    .sort();
}

function inspectBinary(file) {
  const tool = (name, ...args) => execFileSync(name, [...args, file], { encoding: 'utf8' });
  return {
    exports: definedSymbols(tool('nm', '-D', '--defined-only')),
    foreignLibraries: neededBeyondGlibc(tool('readelf', '-d')),
    newerGlibcSymbols: glibcSymbolsAbove(tool('objdump', '-T')),
  };
}

// What is wrong with an inspected binary, one line per fault.
function binaryProblems({ exports, foreignLibraries, newerGlibcSymbols }) {
  const problems = [];
  if (exports.join() !== MODULE_ENTRIES.join()) problems.push(`exports ${exports.join(', ')}`);
  if (foreignLibraries.length) problems.push(`needs ${foreignLibraries.join(', ')} beyond glibc`);
  if (newerGlibcSymbols.length) problems.push(`needs glibc > ${GLIBC_LIMIT}: ${newerGlibcSymbols.join(', ')}`);
  return problems;
}

module.exports = {
  GLIBC_LIMIT,
  MODULE_ENTRIES,
  compareVersions,
  glibcSymbolsAbove,
  neededBeyondGlibc,
  definedSymbols,
  inspectBinary,
  binaryProblems,
};
