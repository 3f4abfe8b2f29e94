'use strict';
// Reading objdump, readelf and nm output about a prebuilt add-on.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  glibcSymbolsAbove, neededBeyondGlibc, definedSymbols, binaryProblems,
} = require('../../scripts/prebuild-check');

const objdumpLine = (version, symbol) =>
  `0000000000000000      DF *UND*\t0000000000000000 ${version} ${symbol}`;

test('glibc symbol versions above 2.28 are found, compared as numbers', () => {
  for (const { name, version, flagged } of [
    { name: 'x86-64 base', version: '(GLIBC_2.2.5)', flagged: false },
    { name: 'aarch64 base', version: '(GLIBC_2.17)', flagged: false },
    { name: 'the limit itself', version: '(GLIBC_2.28)', flagged: false },
    { name: '2.3 is older than 2.28', version: '(GLIBC_2.3)', flagged: false },
    { name: 'just above', version: '(GLIBC_2.29)', flagged: true },
    { name: 'libpthread merged into libc', version: '(GLIBC_2.34)', flagged: true },
    { name: 'a default version, unparenthesised', version: 'GLIBC_2.35', flagged: true },
    { name: 'private', version: '(GLIBC_PRIVATE)', flagged: true },
    { name: 'unversioned Node-API import', version: 'Base       ', flagged: false },
  ]) {
    const text = `\nfile format elf64-x86-64\n\nDYNAMIC SYMBOL TABLE:\n${objdumpLine(version, 'f')}\n`;
    const bare = version.replace(/[()\s]/g, '');
    assert.deepEqual(glibcSymbolsAbove(text), flagged ? [`f@${bare}`] : [], name);
  }
});

test('shared libraries beyond glibc and its loader are found', () => {
  const readelf = (...names) =>
    names.map((n) => ` 0x0000000000000001 (NEEDED)             Shared library: [${n}]`).join('\n') +
    '\n 0x000000000000000e (SONAME)             Library soname: [zavolt.node]';
  for (const { name, needed, expected } of [
    {
      name: 'glibc only',
      needed: ['libdl.so.2', 'libpthread.so.0', 'libm.so.6', 'libc.so.6', 'ld-linux-x86-64.so.2'],
      expected: [],
    },
    { name: 'aarch64 loader', needed: ['libc.so.6', 'ld-linux-aarch64.so.1'], expected: [] },
    {
      name: 'dynamic C++ runtime',
      needed: ['libstdc++.so.6', 'libm.so.6', 'libgcc_s.so.1', 'libc.so.6'],
      expected: ['libstdc++.so.6', 'libgcc_s.so.1'],
    },
    { name: 'libblkid linked, not opened at run time', needed: ['libblkid.so.1', 'libc.so.6'], expected: ['libblkid.so.1'] },
  ]) {
    assert.deepEqual(neededBeyondGlibc(readelf(...needed)), expected, name);
  }
});

test('problems: one line per fault, none for a fit binary', () => {
  const entries = definedSymbols(
    '0000000000008830 T napi_register_module_v1\n0000000000008820 T node_api_module_get_api_version_v1\n',
  );
  assert.deepEqual(entries, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  assert.deepEqual(binaryProblems({ exports: entries, foreignLibraries: [], newerGlibcSymbols: [] }), []);
  assert.deepEqual(
    binaryProblems({
      exports: [...entries, '_ZSt4cout'],
      foreignLibraries: ['libstdc++.so.6'],
      newerGlibcSymbols: ['dlopen@GLIBC_2.34'],
    }),
    [
      'exports napi_register_module_v1, node_api_module_get_api_version_v1, _ZSt4cout',
      'needs libstdc++.so.6 beyond glibc',
      'needs glibc > 2.28: dlopen@GLIBC_2.34',
    ],
  );
});
