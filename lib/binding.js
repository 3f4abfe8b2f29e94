'use strict';
// The one place that loads the native add-on. ZAVOLT_ADDON_PATH names another
// build of it (the sanitizer copy, or a test's private copy) and is then the
// only one tried. In a checkout of the repository only its own build is
// tried: a prebuilds/ left behind by `npm pack` is older than the sources. In
// an installed package a local build (an install that built from source)
// wins over the binary prebuilt for this platform.
const fs = require('node:fs');
const path = require('node:path');
const { tableReadError } = require('./errors');

const packageRoot = path.join(__dirname, '..');

const BUILD_HINT =
  'Build it from source with "npm rebuild zavolt --build-from-source"; ' +
  'that needs a C++17 compiler (g++ or clang++), CMake, and make or ninja.';
const CHECKOUT_HINT =
  'This is a checkout, which loads its own build only (prebuilds/ serve an installed package): ' +
  'build it with "npm install" or "npm run build", or name a build with ZAVOLT_ADDON_PATH.';

// A checkout of the repository (or a copy of its tree) has the test suite and
// usually .git; the package as npm installs it has neither (see "files" in
// package.json), wherever it is unpacked.
function isCheckout(root) {
  return ['test', '.git'].some((entry) => fs.existsSync(path.join(root, entry)));
}

function localBuildPath(root) {
  return path.join(root, 'build', 'Release', 'zavolt.node');
}

function prebuiltPath(root, platform, arch) {
  return path.join(root, 'prebuilds', `${platform}-${arch}`, 'zavolt.node');
}

// Where the add-on may be, in the order tried; `hint`: what to do when none loads.
function addonCandidates({ env, root, platform, arch, checkout = isCheckout(root) }) {
  if (env.ZAVOLT_ADDON_PATH) return [{ path: env.ZAVOLT_ADDON_PATH, origin: 'ZAVOLT_ADDON_PATH' }];
  if (checkout) return [{ path: localBuildPath(root), origin: 'build of this checkout', hint: CHECKOUT_HINT }];
  return [
    { path: localBuildPath(root), origin: 'local build' },
    { path: prebuiltPath(root, platform, arch), origin: `prebuilt for ${platform}-${arch}` },
  ];
}

// The first candidate that loads; else one Error saying why each failed.
function loadFirst(candidates, load) {
  const hint = candidates.find((candidate) => candidate.hint)?.hint ?? BUILD_HINT;
  const failures = [];
  for (const candidate of candidates) {
    try {
      return { binding: load(candidate.path), addonPath: candidate.path };
    } catch (error) {
      const reason = error.code === 'MODULE_NOT_FOUND' ? 'not found' : error.message;
      failures.push(`  ${candidate.path} (${candidate.origin}): ${reason}`);
    }
  }
  return {
    error: new Error(`zavolt: cannot load the native add-on. Tried:\n${failures.join('\n')}\n${hint}`),
  };
}

// The package loads the add-on with an exports object that holds a request
// under this symbol. The add-on takes the JavaScript of getVolumeMetadata's
// fast paths (lib/metadata-record.js) from it, puts the package's own
// entries (the mount table, the probes, the watch) on it as `entries`, and
// removes it from the exports, which then hold the three functions only, as
// any load of the add-on gives them; the functions and the entries share
// one Node-API environment. The entries only tests use
// (disableKernelFeatures) come only with ZAVOLT_TEST_HOOKS=1.
const PACKAGE_REQUEST = Symbol.for('zavolt.package');
let entries = null;
function loadForPackage(file) {
  const request = { testHooks: process.env.ZAVOLT_TEST_HOOKS === '1', metadata: require('./metadata-record') };
  const module = { exports: { [PACKAGE_REQUEST]: request } };
  process.dlopen(module, require.resolve(file));
  if (!request.entries) throw new Error('it is a build without the package\'s entries');
  entries = shapeTableErrors(request.entries);
  return module.exports;
}

// Loaded on first use, so the install and pack scripts can ask for paths
// without loading anything.
let loaded;
function addon() {
  loaded ??= loadFirst(
    addonCandidates({ env: process.env, root: packageRoot, platform: process.platform, arch: process.arch }),
    loadForPackage,
  );
  if (loaded.error) throw loaded.error;
  return loaded;
}

// The package's own entries, one object per environment.
function packageEntries() {
  addon();
  return entries;
}

// The entries that read the mount table. When it cannot be read, the
// add-on's error carries the errno only (positive); here it becomes the
// package's error for that, with code, negative errno and syscall.
const TABLE_READERS = ['findMount', 'generation', 'mounts'];
function shapeTableErrors(given) {
  for (const name of TABLE_READERS) {
    const read = given[name];
    given[name] = (...args) => {
      try {
        return read(...args);
      } catch (error) {
        if (typeof error?.errno !== 'number' || error.code !== undefined) throw error;
        throw tableReadError({ errno: error.errno, cause: error });
      }
    };
  }
  return given;
}

module.exports = {
  packageEntries,
  get binding() {
    return addon().binding;
  },
  get addonPath() {
    return addon().addonPath;
  },
  packageRoot,
  isCheckout,
  localBuildPath,
  prebuiltPath,
  addonCandidates,
  loadFirst,
};
