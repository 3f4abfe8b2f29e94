'use strict';
// Which add-on the loader tries, in which order, and what it says when none
// loads. The loader is given a stand-in for require.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addonCandidates, loadFirst } = require('../../lib/binding');
const { addonPath, packageRoot } = require('../helpers/addon');
const { runNode, tempDir } = require('../helpers/system');

const root = '/opt/app/node_modules/zavolt';
const LOCAL = `${root}/build/Release/zavolt.node`;
const PREBUILT = `${root}/prebuilds/linux-arm64/zavolt.node`;

const candidates = [
  { path: LOCAL, origin: 'local build' },
  { path: PREBUILT, origin: 'prebuilt for linux-arm64' },
];

test('candidates: the override alone; else in a checkout its own build only, installed the local build before the prebuilt one', () => {
  const override = [{ path: '/tmp/asan/zavolt.node', origin: 'ZAVOLT_ADDON_PATH' }];
  const ownBuild = [{ path: LOCAL, origin: 'build of this checkout', hint: CHECKOUT_HINT }];
  for (const { name, env, checkout, expected } of [
    { name: 'installed, no override', env: {}, checkout: false, expected: candidates },
    { name: 'installed, empty override', env: { ZAVOLT_ADDON_PATH: '' }, checkout: false, expected: candidates },
    { name: 'installed, override', env: { ZAVOLT_ADDON_PATH: '/tmp/asan/zavolt.node' }, checkout: false, expected: override },
    { name: 'checkout, no override', env: {}, checkout: true, expected: ownBuild },
    { name: 'checkout, empty override', env: { ZAVOLT_ADDON_PATH: '' }, checkout: true, expected: ownBuild },
    { name: 'checkout, override', env: { ZAVOLT_ADDON_PATH: '/tmp/asan/zavolt.node' }, checkout: true, expected: override },
  ]) {
    assert.deepEqual(addonCandidates({ env, root, platform: 'linux', arch: 'arm64', checkout }), expected, name);
  }
});

const CHECKOUT_HINT =
  'This is a checkout, which loads its own build only (prebuilds/ serve an installed package): ' +
  'build it with "npm install" or "npm run build", or name a build with ZAVOLT_ADDON_PATH.';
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

// What `npm pack` leaves in a checkout: a prebuilds/ that loads, but was built
// from older sources. A copy of the tree with it and without build/Release/:
// as a checkout (its test/ or .git there) the require fails naming the
// missing build; as an installed package (neither there) it loads prebuilds/.
test('a checkout with a stale prebuilds/ and no build of its own fails naming the build; an installed package loads prebuilds/', (t) => {
  const prebuiltRelative = path.join('prebuilds', `${process.platform}-${process.arch}`, 'zavolt.node');
  for (const { name, marker, expected } of [
    { name: 'checkout with test/', marker: 'test', expected: 'build' },
    { name: 'checkout with .git', marker: '.git', expected: 'build' },
    { name: 'installed package', marker: null, expected: 'prebuilt' },
  ]) {
    const tree = tempDir(t, 'zavolt-tree-');
    for (const entry of ['package.json', 'index.js', 'lib']) {
      fs.cpSync(path.join(packageRoot, entry), path.join(tree, entry), { recursive: true });
    }
    if (marker) fs.mkdirSync(path.join(tree, marker));
    const prebuilt = path.join(tree, prebuiltRelative);
    fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
    fs.copyFileSync(addonPath, prebuilt);
    const { status, stdout, stderr } = runNode(`
      try { require(process.env.ZAVOLT_PACKAGE); console.log(JSON.stringify({ loaded: require(process.env.ZAVOLT_PACKAGE + '/lib/binding').addonPath })); }
      catch (error) { console.log(JSON.stringify({ message: error.message })); }`,
    { env: { ZAVOLT_ADDON_PATH: '', ZAVOLT_PACKAGE: tree } });
    assert.equal(status, 0, stderr);
    const seen = JSON.parse(stdout);
    if (expected === 'prebuilt') {
      assert.deepEqual(seen, { loaded: prebuilt }, name);
    } else {
      assert.equal(
        seen.message,
        'zavolt: cannot load the native add-on. Tried:\n' +
          `  ${path.join(tree, 'build', 'Release', 'zavolt.node')} (build of this checkout): not found\n${CHECKOUT_HINT}`,
        name,
      );
    }
  }
});
