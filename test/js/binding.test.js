'use strict';
// Which add-on the loader tries, in which order, and what it says when none
// loads. The loader is given a stand-in for require.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addonCandidates, loadFirst } = require('../../lib/binding');
const { runNode, tempDir } = require('../helpers/system');

const root = '/opt/app/node_modules/zavolt';
const LOCAL = `${root}/build/Release/zavolt.node`;
const PREBUILT = `${root}/prebuilds/linux-arm64/zavolt.node`;

const candidates = [
  { path: LOCAL, origin: 'local build' },
  { path: PREBUILT, origin: 'prebuilt for linux-arm64' },
];

test('candidates: the override alone, else the local build before the prebuilt one', () => {
  for (const { name, env, expected } of [
    { name: 'no override', env: {}, expected: candidates },
    { name: 'empty override', env: { ZAVOLT_ADDON_PATH: '' }, expected: candidates },
    {
      name: 'override',
      env: { ZAVOLT_ADDON_PATH: '/tmp/asan/zavolt.node' },
      expected: [{ path: '/tmp/asan/zavolt.node', origin: 'ZAVOLT_ADDON_PATH' }],
    },
  ]) {
    assert.deepEqual(addonCandidates({ env, root, platform: 'linux', arch: 'arm64' }), expected, name);
  }
});

const notFound = () => Object.assign(new Error('Cannot find module'), { code: 'MODULE_NOT_FOUND' });

test('loading: the first candidate that loads wins', () => {
  for (const { name, outcomes, expected } of [
    { name: 'local build loads', outcomes: { [LOCAL]: 'local', [PREBUILT]: 'prebuilt' }, expected: LOCAL },
    { name: 'no local build', outcomes: { [LOCAL]: notFound(), [PREBUILT]: 'prebuilt' }, expected: PREBUILT },
    {
      name: 'local build fails to load',
      outcomes: { [LOCAL]: new Error('invalid ELF header'), [PREBUILT]: 'prebuilt' },
      expected: PREBUILT,
    },
  ]) {
    const load = (file) => {
      if (outcomes[file] instanceof Error) throw outcomes[file];
      return outcomes[file];
    };
    const { binding, addonPath, error } = loadFirst(candidates, load);
    assert.equal(error, undefined, name);
    assert.equal(addonPath, expected, name);
    assert.equal(binding, outcomes[expected], name);
  }
});

test('loading: when nothing loads, one Error says what was tried, why each failed, and how to build', () => {
  const glibc = `${PREBUILT}: /lib/libc.so.6: version \`GLIBC_2.17' not found`;
  const { error, binding } = loadFirst(candidates, (file) => {
    throw file === LOCAL ? notFound() : new Error(glibc);
  });
  assert.equal(binding, undefined);
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(
    error.message,
    'zavolt: cannot load the native add-on. Tried:\n' +
      `  ${LOCAL} (local build): not found\n` +
      `  ${PREBUILT} (prebuilt for linux-arm64): ${glibc}\n` +
      'Build it from source with "npm rebuild zavolt --build-from-source"; ' +
      'that needs a C++17 compiler (g++ or clang++), CMake, and make or ninja.',
  );
});

test('requiring the package when its add-on does not load throws that Error at once', (t) => {
  const dir = tempDir(t);
  // Not named zavolt.node: the sanitizer run refuses any such file that is
  // not its own build before the loader could see why it does not load.
  const notElf = path.join(dir, 'broken.node');
  fs.writeFileSync(notElf, 'not a shared object\n'.repeat(20));
  for (const [file, reason] of [
    [path.join(dir, 'missing.node'), /\(ZAVOLT_ADDON_PATH\): not found\n/],
    [notElf, /\(ZAVOLT_ADDON_PATH\): .*invalid ELF header\n/],
  ]) {
    const { status, stdout, stderr } = runNode(`
      try { require(process.env.ZAVOLT_PACKAGE); console.log('loaded'); }
      catch (error) { console.log(JSON.stringify({ message: error.message, plain: Object.getPrototypeOf(error) === Error.prototype })); }`,
    { env: { ZAVOLT_ADDON_PATH: file } });
    assert.equal(status, 0, stderr);
    const { message, plain } = JSON.parse(stdout);
    assert.ok(plain);
    assert.ok(message.startsWith(`zavolt: cannot load the native add-on. Tried:\n  ${file} `), message);
    assert.match(message, reason);
    assert.match(message, /npm rebuild zavolt --build-from-source/);
  }
});
