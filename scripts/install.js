'use strict';
// The package's install step. When an add-on for this machine already loads
// (the prebuilt one, or an earlier local build), nothing is built and no
// compiler is needed. Otherwise, or when forced, it builds from source with
// cmake-js. The build tools are not dependencies of the package, so users
// with a prebuilt binary never install them: a checkout has them as
// devDependencies; anywhere else the pinned versions are fetched into a
// temporary directory for the one build.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { packageRoot, localBuildPath } = require('../lib/binding');
const BUILD_TOOLS = ['cmake-js', 'node-addon-api'];

// What a build from source needs on PATH, each as "any of these".
const BUILD_PROGRAMS = [
  { need: 'a C++17 compiler (g++ or clang++)', any: ['c++', 'g++', 'clang++'], env: 'CXX' },
  { need: 'CMake (cmake)', any: ['cmake'] },
  { need: 'make or ninja', any: ['make', 'ninja'] },
];

// force: --build-from-source; developing: the package is the project being
// installed (a checkout), which always builds as it always has;
// load: { ok, path } or { ok: false, reason } from the loader, when asked.
function decide({ force, developing, load, missing }) {
  if (!force && !developing && load.ok) {
    return { action: 'none', message: `zavolt: ${load.path} loads; nothing to build.` };
  }
  const why = force
    ? 'building from source as asked (--build-from-source).'
    : developing
      ? 'building the add-on of this checkout.'
      : `no add-on loads here, so it is built from source.\n${load.reason}`;
  if (missing.length) {
    return {
      action: 'fail',
      message:
        `zavolt: ${why}\nThat needs what is not found on PATH: ${missing.join('; ')}.\n` +
        'Install it (Debian/Ubuntu: apt-get install g++ cmake make) and run "npm rebuild zavolt".',
    };
  }
  return { action: 'build', message: `zavolt: ${why}` };
}

function buildFromSourceAsked(env) {
  return env.npm_config_build_from_source === 'true';
}

function isDevelopmentCheckout(env, root = packageRoot) {
  if (!env.npm_config_local_prefix) return false;
  try {
    return fs.realpathSync(env.npm_config_local_prefix) === fs.realpathSync(root);
  } catch {
    return false;
  }
}

function onPath(program, env) {
  return (env.PATH || '')
    .split(path.delimiter)
    .filter(Boolean)
    .some((dir) => {
      try {
        fs.accessSync(path.join(dir, program), fs.constants.X_OK);
        return true;
      } catch {
        return false;
      }
    });
}

function missingPrograms(env) {
  return BUILD_PROGRAMS.filter(({ any, env: name }) => !(name && env[name]) && !any.some((p) => onPath(p, env))).map(
    ({ need }) => need,
  );
}

// Asks the package's own loader, in a fresh node, which add-on it loads: the
// one it would pick itself, or only `addonPath`. A checkout installed as a
// dependency of another project (npm links a directory) is a checkout to the
// loader too: it loads its own build only, which is built when it does not load.
function tryLoad(addonPath) {
  const env = { ...process.env };
  delete env.ZAVOLT_ADDON_PATH;
  if (addonPath) env.ZAVOLT_ADDON_PATH = addonPath;
  const script =
    'try { process.stdout.write(require(process.argv[1]).addonPath); }' +
    ' catch (error) { process.stderr.write(error.message); process.exitCode = 1; }';
  const child = spawnSync(process.execPath, ['-e', script, path.join(packageRoot, 'lib', 'binding.js')], {
    env,
    encoding: 'utf8',
  });
  if (child.status === 0) return { ok: true, path: child.stdout };
  return { ok: false, reason: child.stderr || String(child.error) };
}

function run(command, args, options) {
  const child = spawnSync(command, args, { cwd: packageRoot, stdio: 'inherit', ...options });
  if (child.status !== 0) {
    const how = child.error || `exit ${child.status ?? child.signal}`;
    throw new Error(`zavolt: "${[command, ...args].join(' ')}" failed: ${how}`);
  }
}

// npm runs this script with npm_execpath set to its own CLI.
function npmCommand() {
  const cli = process.env.npm_execpath;
  return cli && /npm-cli\.js$/.test(cli) ? [process.execPath, [cli]] : ['npm', []];
}

// The build tools of a checkout, or the pinned ones fetched into `dir`.
function buildTools(dir) {
  const local = path.join(packageRoot, 'node_modules');
  if (BUILD_TOOLS.every((name) => fs.existsSync(path.join(local, name, 'package.json')))) return local;
  const { devDependencies } = require('../package.json');
  const [npm, npmArgs] = npmCommand();
  // The user's --build-from-source means nothing to this npm, which would warn about it.
  const env = { ...process.env };
  delete env.npm_config_build_from_source;
  run(npm, [
    ...npmArgs, 'install', '--prefix', dir, '--global=false', '--no-save', '--no-package-lock',
    '--no-audit', '--no-fund', '--ignore-scripts', ...BUILD_TOOLS.map((name) => `${name}@${devDependencies[name]}`),
  ], { env });
  return path.join(dir, 'node_modules');
}

function build() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-build-tools-'));
  try {
    const modules = buildTools(dir);
    // cmake-js finds node-addon-api through node's module search, NODE_PATH included.
    const env = { ...process.env, NODE_PATH: [modules, process.env.NODE_PATH].filter(Boolean).join(path.delimiter) };
    run(process.execPath, [path.join(modules, 'cmake-js', 'bin', 'cmake-js'), 'compile'], { env });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function main() {
  const env = process.env;
  const force = buildFromSourceAsked(env);
  const developing = isDevelopmentCheckout(env);
  const load = force || developing ? null : tryLoad();
  const decision = decide({ force, developing, load, missing: missingPrograms(env) });
  console.error(decision.message);
  if (decision.action === 'fail') return 1;
  if (decision.action === 'build') {
    build();
    const built = tryLoad(localBuildPath(packageRoot));
    if (!built.ok) {
      console.error(built.reason);
      return 1;
    }
    console.error(`zavolt: built ${built.path}`);
  }
  return 0;
}

if (require.main === module) {
  try {
    process.exitCode = main();
  } catch (error) {
    console.error(error.message);
    process.exitCode = 1;
  }
}

module.exports = { decide, buildFromSourceAsked, isDevelopmentCheckout, missingPrograms };
