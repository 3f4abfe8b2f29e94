'use strict';
// The one place that loads the native add-on. ZAVOLT_ADDON_PATH names another
// build of it (the sanitizer copy, or a test's private copy) and is then the
// only one tried. Otherwise a local build (a checkout, or an install that
// built from source) wins over the binary prebuilt for this platform.
const path = require('node:path');

const packageRoot = path.join(__dirname, '..');

const BUILD_HINT =
  'Build it from source with "npm rebuild zavolt --build-from-source"; ' +
  'that needs a C++17 compiler (g++ or clang++), CMake, and make or ninja.';

function localBuildPath(root) {
  return path.join(root, 'build', 'Release', 'zavolt.node');
}

function prebuiltPath(root, platform, arch) {
  return path.join(root, 'prebuilds', `${platform}-${arch}`, 'zavolt.node');
}

// Where the add-on may be, in the order tried.
function addonCandidates({ env, root, platform, arch }) {
  if (env.ZAVOLT_ADDON_PATH) return [{ path: env.ZAVOLT_ADDON_PATH, origin: 'ZAVOLT_ADDON_PATH' }];
  return [
    { path: localBuildPath(root), origin: 'local build' },
    { path: prebuiltPath(root, platform, arch), origin: `prebuilt for ${platform}-${arch}` },
  ];
}

// The first candidate that loads; else one Error saying why each failed.
function loadFirst(candidates, load) {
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
    error: new Error(`zavolt: cannot load the native add-on. Tried:\n${failures.join('\n')}\n${BUILD_HINT}`),
  };
}

// Loaded on first use, so the install and pack scripts can ask for paths
// without loading anything.
let loaded;
function addon() {
  loaded ??= loadFirst(
    addonCandidates({ env: process.env, root: packageRoot, platform: process.platform, arch: process.arch }),
    require,
  );
  if (loaded.error) throw loaded.error;
  return loaded;
}

module.exports = {
  get binding() {
    return addon().binding;
  },
  get addonPath() {
    return addon().addonPath;
  },
  packageRoot,
  localBuildPath,
  prebuiltPath,
  addonCandidates,
  loadFirst,
};
