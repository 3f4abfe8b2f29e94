'use strict';
// Run by `npm pack` (prepack): builds the add-ons that ship in the package,
// from the same CMake project in Release with libstdc++ and libgcc linked in,
// strips them into prebuilds/<platform>-<arch>/, and refuses to pack a binary
// that would need more of the user's machine than glibc 2.28. The other
// architecture is cross-compiled when its GNU toolchain is installed
// (Debian: g++-aarch64-linux-gnu, g++-x86-64-linux-gnu).
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { packageRoot, prebuiltPath } = require('../lib/binding');
const { inspectBinary, binaryProblems } = require('./prebuild-check');

const TARGETS = [
  { arch: 'x64', triplet: 'x86_64-linux-gnu', processor: 'x86_64' },
  { arch: 'arm64', triplet: 'aarch64-linux-gnu', processor: 'aarch64' },
];

const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [packageRoot] });

function run(command, args) {
  // Progress on stderr: stdout is npm pack's (--json) report.
  execFileSync(command, args, { cwd: packageRoot, stdio: ['ignore', 2, 2] });
}

function onPath(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' }).status === 0;
}

// The compiler and strip for a target, and the CMake arguments that cross-compile to it.
function toolchain({ arch, triplet, processor }) {
  if (arch === process.arch) return { strip: 'strip', cmakeArgs: [] };
  const cxx = `${triplet}-g++`;
  if (!onPath(cxx)) return null;
  return {
    strip: `${triplet}-strip`,
    cmakeArgs: [
      '--arch', arch, `--CDCMAKE_CXX_COMPILER=${cxx}`,
      '--CDCMAKE_SYSTEM_NAME=Linux', `--CDCMAKE_SYSTEM_PROCESSOR=${processor}`,
    ],
  };
}

function prebuild(target, { strip, cmakeArgs }) {
  const buildDir = path.join(packageRoot, 'build-prebuild', `linux-${target.arch}`);
  run(process.execPath, [
    cmakeJs, 'compile', '--out', buildDir, '--config', 'Release',
    '--CDZAVOLT_STATIC_RUNTIME=ON', '--CDZAVOLT_TESTS=OFF', ...cmakeArgs,
  ]);
  const binary = prebuiltPath(packageRoot, 'linux', target.arch);
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  run(strip, ['--strip-unneeded', '-o', binary, path.join(buildDir, 'Release', 'zavolt.node')]);
  const problems = binaryProblems(inspectBinary(binary));
  if (problems.length) throw new Error(`zavolt: ${binary} is not fit to ship: ${problems.join('; ')}`);
  console.error(`zavolt: prebuilt ${path.relative(packageRoot, binary)}`);
}

if (process.platform !== 'linux' || !TARGETS.some((t) => t.arch === process.arch)) {
  throw new Error(`zavolt: the prebuilt add-ons are built on linux-x64 or linux-arm64, not ${process.platform}-${process.arch}`);
}
// Only what this pack builds ships: no binary left over from an older pack.
fs.rmSync(path.join(packageRoot, 'prebuilds'), { recursive: true, force: true });
for (const target of TARGETS) {
  const tools = toolchain(target);
  if (tools) prebuild(target, tools);
  else console.error(`zavolt: warning: ${target.triplet}-g++ is missing, linux-${target.arch} is not prebuilt`);
}
