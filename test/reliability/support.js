'use strict';
// What the reliability scripts share: the short/long switch, the figure
// line each prints, the sanitizer environment for their children, and the
// targets their requests use (a device image, a btrfs mount).
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { makeImage, run, runScript, loopMount } = require('../helpers/system');

const root = path.join(__dirname, '..', '..');
const children = path.join(__dirname, 'children');

// The short form runs in CI; `--long` (or ZAVOLT_RELIABILITY=long) runs the
// form whose figures the README gives.
const long = process.argv.includes('--long') || process.env.ZAVOLT_RELIABILITY === 'long';
const size = (short, longForm) => (long ? longForm : short);

// `--asan` (or ZAVOLT_RELIABILITY_ASAN=1) runs the children against the
// ASan + UBSan build in build-sanitize/, with the runtimes preloaded into
// node as scripts/test-sanitize.sh does. Node itself is not instrumented and
// keeps its heap until exit, so leak checking stays off here.
const asan = process.argv.includes('--asan') || process.env.ZAVOLT_RELIABILITY_ASAN === '1';

function sanitizerEnv() {
  if (!asan) return {};
  const addon = path.join(root, 'build-sanitize', 'Release', 'zavolt.node');
  if (!fs.existsSync(addon)) {
    throw new Error(
      `${addon} is missing: build it with npx cmake-js compile --out build-sanitize --CDZAVOLT_SANITIZE=ON`,
    );
  }
  const lib = (name) => execFileSync('g++', [`-print-file-name=${name}`], { encoding: 'utf8' }).trim();
  return {
    ZAVOLT_ADDON_PATH: addon,
    LD_PRELOAD: `${lib('libasan.so')}:${lib('libubsan.so')}`,
    ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
  };
}

// Which add-on the children load, for the figure line.
function buildName(env = sanitizerEnv()) {
  const addon = env.ZAVOLT_ADDON_PATH || process.env.ZAVOLT_ADDON_PATH;
  const preload = env.LD_PRELOAD || process.env.LD_PRELOAD || '';
  const name = addon ? path.relative(root, addon) : 'build/Release/zavolt.node';
  return preload.includes('libasan') ? `${name} (ASan+UBSan)` : name;
}

// One line per figure, easy to find in CI logs and to copy into the README.
function figure(t, text) {
  t.diagnostic(`FIGURE ${text}`);
}

// Runs test/reliability/children/NAME with arguments; its last stdout line is
// a JSON report. Returns the report with the child's status and stderr.
function runChild(name, args = [], options = {}) {
  const started = process.hrtime.bigint();
  const result = runScript(path.join(children, name), args.map(String), options);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const last = result.stdout.trim().split('\n').pop() || '';
  let report = null;
  try {
    report = JSON.parse(last);
  } catch {
    // A child that crashed prints no report; its status and stderr say why.
  }
  return { ...result, report, seconds };
}

// A child that ended by a signal, or with a sanitizer or V8 fatal report, or
// with a status other than 0, aborted.
function aborted(result) {
  return (
    result.signal !== null ||
    result.status !== 0 ||
    /AddressSanitizer|UndefinedBehaviorSanitizer|runtime error:|FATAL ERROR|Segmentation fault|terminate called/.test(
      result.stderr,
    )
  );
}

// An ext4 image file with a label: libblkid reads a regular file as it reads
// a block device, so no loop device or root is needed for the device path.
function deviceImage(t, label = 'soak') {
  const image = makeImage(t, 8);
  run('mkfs.ext4', ['-q', '-F', '-L', label, image]);
  return image;
}

// A loop-mounted btrfs when we are root (and have the tools), else `/`: the
// btrfs probe then runs its ioctl on a real subvolume, or fails as it does
// on any other filesystem.
function btrfsTarget(t) {
  const haveTools = ['mkfs.btrfs', 'losetup'].every((tool) => {
    try {
      run('sh', ['-c', `command -v ${tool}`]);
      return true;
    } catch {
      return false;
    }
  });
  if (process.getuid() !== 0 || !haveTools || !fs.existsSync('/dev/loop-control')) return '/';
  const image = makeImage(t, 128);
  run('mkfs.btrfs', ['-q', '-f', image]);
  return loopMount(t, image).dir;
}

module.exports = { long, size, sanitizerEnv, buildName, figure, runChild, aborted, deviceImage, btrfsTarget };
