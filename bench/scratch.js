'use strict';
// A scratch directory of a benchmark process, on the host's /tmp: the
// mounts the process makes there live in its own mount namespace and end
// with it, but the directory would stay behind. At exit each mount listed
// in `mounted` is detached (with whatever is mounted below it) and the
// directory removed.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function scratchDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const mounted = [];
  process.on('exit', () => {
    for (const target of mounted.reverse()) spawnSync('umount', ['-l', target], { stdio: 'ignore' });
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch (error) {
      process.stderr.write(`bench: cannot remove ${dir}: ${error.message}\n`);
    }
  });
  return { dir, mounted };
}

module.exports = { scratchDir };
