'use strict';
// The package as a user gets it: `npm pack`, then `npm install` of the tarball
// into empty apps, with and without a compiler on PATH.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inspectBinary } = require('../../scripts/prebuild-check');
const { needTools } = require('../helpers/system');

const checkout = path.join(__dirname, '..', '..');
const prebuiltFor = (arch) => path.join('prebuilds', `linux-${arch}`, 'zavolt.node');
const prebuiltRelative = prebuiltFor(process.arch);
const builtRelative = path.join('build', 'Release', 'zavolt.node');

// The environment of a user's shell: none of npm's script variables of this
// run, no add-on override.
const userEnv = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => !/^(npm_|INIT_CWD$|ZAVOLT_ADDON_PATH$)/.test(name)),
);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-install-'));
test.after(() => fs.rmSync(work, { recursive: true, force: true }));
const cache = path.join(work, 'npm-cache');

// A PATH with node, npm and a shell but no compiler, no cmake, no make.
const bareBin = path.join(work, 'bin');
fs.mkdirSync(bareBin);
for (const program of ['node', 'npm', 'sh', 'env', 'cat', 'ls', 'mkdir', 'rm', 'cp', 'mv', 'chmod', 'uname']) {
  const found = spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).stdout.trim();
  if (found) fs.symlinkSync(found, path.join(bareBin, program));
}

let tarball;
const extracted = path.join(work, 'extracted');
test.before(() => {
  const report = execFileSync('npm', ['pack', '--json', '--pack-destination', work, '--cache', cache], {
    cwd: checkout,
    env: userEnv,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  tarball = path.join(work, JSON.parse(report)[0].filename);
  fs.mkdirSync(extracted);
  execFileSync('tar', ['-xzf', tarball, '-C', extracted]);
});
const packed = path.join(extracted, 'package');
const packedPrebuilt = path.join(packed, prebuiltRelative);
// The other architecture is cross-compiled: only where its compiler is installed.
const CROSS = {
  x64: { arch: 'arm64', cxx: 'aarch64-linux-gnu-g++' },
  arm64: { arch: 'x64', cxx: 'x86_64-linux-gnu-g++' },
};

function installApp(name, { args = [], bare }) {
  const app = path.join(work, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const env = bare ? { ...userEnv, PATH: bareBin, CXX: '' } : userEnv;
  const install = spawnSync('npm', ['install', tarball, ...args, '--no-audit', '--no-fund', '--cache', cache], {
    cwd: app,
    env,
    encoding: 'utf8',
  });
  return { app, env, install };
}

// Uses the package named by argv[1] as a user would and reports what it saw:
// which binary loaded, a real call, a rejected one (C++ exceptions unwind
// through the static runtime), and a call from a worker thread.
const USE_PACKAGE = `
  const zavolt = require(process.argv[1]);
  const { addonPath } = require(process.argv[1] + '/lib/binding');
  const { Worker } = require('node:worker_threads');
  const inWorker = new Promise((resolve, reject) => {
    const source = 'require(' + JSON.stringify(process.argv[1]) + ').getVolumeMetadata({ mountPoint: "/" })' +
      '.then((r) => require("node:worker_threads").parentPort.postMessage(r.size))';
    new Worker(source, { eval: true }).on('message', resolve).on('error', reject);
  });
  Promise.all([
    zavolt.getVolumeMetadata({ mountPoint: '/' }),
    zavolt.getVolumeMetadata({ mountPoint: '/no/such' }).catch((error) => error.message),
    inWorker,
  ]).then(([root, failure, workerSize]) => console.log(JSON.stringify({
    arch: process.arch,
    glibc: process.report.getReport().header.glibcVersionRuntime,
    addonPath,
    sized: root.size > 0 && workerSize > 0,
    failure,
  })));`;

function assertUsed(run, { arch = process.arch, glibc, addonPath }) {
  assert.equal(run.status, 0, run.stderr);
  const { glibc: seen, ...used } = JSON.parse(run.stdout);
  if (glibc) assert.equal(seen, glibc);
  assert.deepEqual(used, {
    arch,
    addonPath,
    sized: true,
    failure: "realpath failed for '/no/such': No such file or directory (2)",
  });
}

// The app's view: the package at work, its command-line tool, its dependency tree.
function assertApp({ app, env }, binary) {
  const run = spawnSync(process.execPath, ['-e', USE_PACKAGE, 'zavolt'], { cwd: app, env, encoding: 'utf8' });
  assertUsed(run, { addonPath: path.join(app, 'node_modules', 'zavolt', binary) });
  const cli = spawnSync(path.join(app, 'node_modules', '.bin', 'zavolt'), ['/'], { cwd: app, env, encoding: 'utf8' });
  assert.equal(cli.status, 0, cli.stderr);
  assert.match(cli.stdout, /\S/);
  const tree = JSON.parse(
    execFileSync('npm', ['ls', '--all', '--omit=dev', '--json'], { cwd: app, env: userEnv, encoding: 'utf8' }),
  );
  assert.deepEqual(Object.keys(tree.dependencies), ['zavolt']);
  // npm lists an optional peer (prom-client, for zavolt/prometheus) that is
  // not installed as an empty entry.
  const installed = Object.entries(tree.dependencies.zavolt.dependencies || {}).filter(([, dep]) => dep.version);
  assert.deepEqual(installed, [], 'zavolt brings no dependencies');
}

// Debian packages unpacked into build-debian/ (cached there between runs).
function debianRoot(name, arch, suite, ...packages) {
  const dir = path.join(checkout, 'build-debian', name);
  execFileSync(path.join(__dirname, 'debian-root.sh'), [dir, arch, suite, ...packages], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  return path.join(dir, 'root');
}

test('the bare PATH has no build tools', () => {
  for (const program of ['cc', 'c++', 'g++', 'clang++', 'cmake', 'make', 'ninja']) {
    assert.equal(fs.existsSync(path.join(bareBin, program)), false, program);
  }
});

for (const { name, args } of [
  { name: 'install', args: [] },
  { name: 'install --ignore-scripts', args: ['--ignore-scripts'] },
]) {
  test(`${name} without a compiler uses the prebuilt add-on and builds nothing`, () => {
    const installed = installApp(name.replace(/\W+/g, '-'), { args, bare: true });
    assert.equal(installed.install.status, 0, installed.install.stderr);
    assertApp(installed, prebuiltRelative);
    assert.equal(fs.existsSync(path.join(installed.app, 'node_modules', 'zavolt', 'build')), false);
  });
}

test('--build-from-source without a compiler fails and names what is missing', () => {
  const { install } = installApp('forced-bare', { args: ['--build-from-source'], bare: true });
  assert.notEqual(install.status, 0);
  assert.match(install.stderr, /a C\+\+17 compiler \(g\+\+ or clang\+\+\); CMake \(cmake\); make or ninja/);
});

test('--build-from-source builds the add-on, which then loads in place of the prebuilt one', () => {
  const installed = installApp('forced', { args: ['--build-from-source'] });
  assert.equal(installed.install.status, 0, installed.install.stderr);
  assertApp(installed, builtRelative);
});

test('the prebuilt add-ons export the module entries only and need nothing newer than glibc 2.28', (t) => {
  const cross = CROSS[process.arch];
  const arches = needTools(t, cross.cxx) ? [process.arch, cross.arch] : [process.arch];
  for (const arch of arches) {
    const { exports, foreignLibraries, newerGlibcSymbols } = inspectBinary(path.join(packed, prebuiltFor(arch)));
    assert.deepEqual(exports, ['napi_register_module_v1', 'node_api_module_get_api_version_v1'], arch);
    assert.deepEqual(foreignLibraries, [], arch);
    assert.deepEqual(newerGlibcSymbols, [], arch);
  }
});

test('the linux-arm64 add-on loads through the package in Debian\'s arm64 node under qemu', (t) => {
  if (process.arch !== 'x64' || !needTools(t, CROSS.x64.cxx, 'qemu-aarch64-static', 'apt-get', 'dpkg-deb')) return;
  const root = debianRoot('arm64-bookworm', 'arm64', 'bookworm', 'nodejs');
  const libraries = ['usr/lib/aarch64-linux-gnu', 'lib/aarch64-linux-gnu'].map((dir) => path.join(root, dir));
  const arm64Node = (...args) =>
    spawnSync('qemu-aarch64-static', [
      '-L', root, '-E', `LD_LIBRARY_PATH=${libraries.join(':')}`, path.join(root, 'usr', 'bin', 'node'), ...args,
    ], { cwd: packed, env: userEnv, encoding: 'utf8' });
  assertUsed(arm64Node('-e', USE_PACKAGE, packed), { arch: 'arm64', addonPath: path.join(packed, prebuiltFor('arm64')) });
  // The command may read volumes in a child node of its own (when a FUSE or
  // network mount is in the table), which qemu-user cannot start without a
  // binfmt handler: here it only starts and answers.
  const cli = arm64Node(path.join('bin', 'zavolt.js'), '--version');
  assert.equal(cli.status, 0, cli.stderr);
  assert.equal(cli.stdout.trim(), require(path.join(packed, 'package.json')).version);
});

// glibc 2.31 still has dlopen in libdl and the pthread functions in
// libpthread, and lacks __libc_single_threaded and _dl_find_object: the
// references the static runtime's build bends to older versions.
test('the linux-x64 add-on loads in this node on Debian 11\'s glibc 2.31', (t) => {
  if (process.arch !== 'x64' || !needTools(t, 'apt-get', 'dpkg-deb')) return;
  const root = debianRoot('amd64-bullseye', 'amd64', 'bullseye', 'libc6', 'libstdc++6', 'libgcc-s1');
  const libraries = ['lib/x86_64-linux-gnu', 'usr/lib/x86_64-linux-gnu'].map((dir) => path.join(root, dir));
  const loader = path.join(root, 'lib', 'x86_64-linux-gnu', 'ld-linux-x86-64.so.2');
  const run = spawnSync(loader, ['--library-path', libraries.join(':'), process.execPath, '-e', USE_PACKAGE, packed], {
    cwd: packed,
    env: userEnv,
    encoding: 'utf8',
  });
  assertUsed(run, { glibc: '2.31', addonPath: packedPrebuilt });
});

test('the tarball holds what a user and a build from source need, and no tests or build trees', () => {
  const listing = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).trim().split('\n');
  const top = new Set(listing.map((entry) => entry.replace(/^package\//, '').split('/')[0]));
  assert.deepEqual([...top].sort(), [
    'CMakeLists.txt', 'LICENSE', 'README.md', 'bin', 'index.d.ts', 'index.js', 'lib', 'man', 'package.json',
    'prebuilds', 'prometheus.d.ts', 'prometheus.js', 'scripts', 'src',
  ]);
  assert.deepEqual(listing.filter((entry) => entry.startsWith('package/scripts/')), ['package/scripts/install.js']);
});

// The nested run must not inherit NODE_TEST_CONTEXT: a node --test that
// finds it set takes itself for a child of this run and runs nothing.
test('the whole JavaScript suite passes on the prebuilt add-on', () => {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const run = spawnSync(process.execPath, [
    '--test', '--test-concurrency=4', '--test-reporter=tap', path.join(checkout, 'test', 'js'),
  ], {
    cwd: checkout,
    env: { ...env, ZAVOLT_ADDON_PATH: packedPrebuilt },
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stdout.slice(-4000));
  const count = (name) => Number(run.stdout.match(new RegExp(`^# ${name} (\\d+)$`, 'm'))?.[1]);
  assert.ok(count('tests') >= 100, `the nested run ran ${count('tests')} tests:\n${run.stdout.slice(-4000)}`);
  assert.deepEqual([count('fail'), count('cancelled')], [0, 0]);
});
