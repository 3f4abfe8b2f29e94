'use strict';
// The install step's choices: use what loads, build, or say what is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  decide, buildFromSourceAsked, isDevelopmentCheckout, missingPrograms,
} = require('../../scripts/install');

const PREBUILT = '/app/node_modules/zavolt/prebuilds/linux-x64/zavolt.node';
const loads = { ok: true, path: PREBUILT };
const fails = { ok: false, reason: 'zavolt: cannot load the native add-on. Tried: ...' };
const allMissing = ['a C++17 compiler (g++ or clang++)', 'CMake (cmake)', 'make or ninja'];

test('decide: nothing to build when an add-on loads, unless forced or in a checkout', () => {
  for (const { name, input, action, message } of [
    { name: 'prebuilt loads', input: { load: loads, missing: allMissing }, action: 'none', message: PREBUILT },
    { name: 'forced', input: { force: true, load: null, missing: [] }, action: 'build', message: /--build-from-source/ },
    { name: 'checkout', input: { developing: true, load: null, missing: [] }, action: 'build', message: /checkout/ },
    { name: 'nothing loads', input: { load: fails, missing: [] }, action: 'build', message: fails.reason },
    {
      name: 'nothing loads, no tools',
      input: { load: fails, missing: allMissing },
      action: 'fail',
      message: `${fails.reason}\nThat needs what is not found on PATH: ${allMissing.join('; ')}.`,
    },
    {
      name: 'forced, no cmake',
      input: { force: true, load: null, missing: ['CMake (cmake)'] },
      action: 'fail',
      message: /not found on PATH: CMake \(cmake\)\.\n/,
    },
  ]) {
    const decision = decide({ force: false, developing: false, ...input });
    assert.equal(decision.action, action, name);
    if (typeof message === 'string') assert.ok(decision.message.includes(message), `${name}: ${decision.message}`);
    else assert.match(decision.message, message, name);
  }
});

test('--build-from-source arrives as npm_config_build_from_source=true', () => {
  for (const [value, expected] of [['true', true], [undefined, false], ['', false], ['false', false]]) {
    assert.equal(buildFromSourceAsked({ npm_config_build_from_source: value }), expected, String(value));
  }
});

test('a checkout is the package installing itself as the project', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-checkout-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const link = path.join(dir, 'link');
  fs.symlinkSync(dir, link);
  for (const [name, prefix, expected] of [
    ['same directory', dir, true],
    ['through a symlink', link, true],
    ['an app above it', path.dirname(dir), false],
    ['unset', undefined, false],
    ['missing directory', path.join(dir, 'gone'), false],
  ]) {
    assert.equal(isDevelopmentCheckout({ npm_config_local_prefix: prefix }, dir), expected, name);
  }
});

test('missing build programs: looked up as executables on PATH, CXX names the compiler', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-path-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const bin = (name, ...programs) => {
    const sub = path.join(dir, name);
    fs.mkdirSync(sub);
    for (const program of programs) fs.writeFileSync(path.join(sub, program), '', { mode: 0o755 });
    return sub;
  };
  const full = bin('full', 'g++', 'cmake', 'ninja');
  const clang = bin('clang', 'clang++', 'make');
  const notExecutable = path.join(dir, 'plain');
  fs.mkdirSync(notExecutable);
  fs.writeFileSync(path.join(notExecutable, 'cmake'), '', { mode: 0o644 });
  for (const { name, env, expected } of [
    { name: 'empty PATH', env: {}, expected: allMissing },
    { name: 'all on PATH', env: { PATH: full }, expected: [] },
    { name: 'split over PATH', env: { PATH: `${clang}:${bin('cm', 'cmake')}` }, expected: [] },
    { name: 'not executable', env: { PATH: `${clang}:${notExecutable}` }, expected: ['CMake (cmake)'] },
    { name: 'CXX set', env: { PATH: bin('tools', 'cmake', 'make'), CXX: '/opt/gcc/bin/g++' }, expected: [] },
  ]) {
    assert.deepEqual(missingPrograms(env), expected, name);
  }
});
