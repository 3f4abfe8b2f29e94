'use strict';
// Run by `npm pack` (prepack): builds the add-on that ships in the package,
// from the same CMake project in Release with libstdc++ and libgcc linked in,
// strips it into prebuilds/<platform>-<arch>/, and refuses to pack a binary
// that would need more of the user's machine than glibc 2.28.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { packageRoot, prebuiltPath } = require('../lib/binding');
const { inspectBinary, binaryProblems } = require('./prebuild-check');

const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [packageRoot] });

function run(command, args) {
  // Progress on stderr: stdout is npm pack's (--json) report.
  execFileSync(command, args, { cwd: packageRoot, stdio: ['ignore', 2, 2] });
}

function prebuild({ platform, arch }) {
  const buildDir = path.join(packageRoot, 'build-prebuild', `${platform}-${arch}`);
  run(process.execPath, [
    cmakeJs, 'compile', '--out', buildDir, '--config', 'Release',
    '--CDZAVOLT_STATIC_RUNTIME=ON', '--CDZAVOLT_TESTS=OFF',
  ]);
  const target = prebuiltPath(packageRoot, platform, arch);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  run('strip', ['--strip-unneeded', '-o', target, path.join(buildDir, 'Release', 'zavolt.node')]);
  const problems = binaryProblems(inspectBinary(target));
  if (problems.length) throw new Error(`zavolt: ${target} is not fit to ship: ${problems.join('; ')}`);
  console.error(`zavolt: prebuilt ${path.relative(packageRoot, target)}`);
}

// Only what this pack builds ships: no binary left over from an older pack.
fs.rmSync(path.join(packageRoot, 'prebuilds'), { recursive: true, force: true });
prebuild({ platform: process.platform, arch: process.arch });
