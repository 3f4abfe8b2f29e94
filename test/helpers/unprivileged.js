'use strict';
// A copy of the package and of the add-on that user nobody can load, for
// child processes run as nobody (the checkout may not be readable to it).
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, packageRoot } = require('./addon');
const { run, tempDir } = require('./system');

const NOBODY = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];

// { dir, env, prefix }: runNode(script, { env, prefix, cwd: dir }) runs the
// script as nobody on the copy. `dir` is readable and searchable by all.
function unprivilegedCopy(t) {
  const dir = tempDir(t, 'zavolt-nobody-');
  fs.chmodSync(dir, 0o755);
  const copy = path.join(dir, 'package');
  for (const entry of ['package.json', 'index.js', 'lib', 'bin']) {
    fs.cpSync(path.join(packageRoot, entry), path.join(copy, entry), { recursive: true });
  }
  const addon = path.join(dir, 'zavolt.node');
  fs.copyFileSync(addonPath, addon);
  run('chmod', ['-R', 'a+rX', dir]);
  return { dir, env: { ZAVOLT_ADDON_PATH: addon, ZAVOLT_PACKAGE: copy }, prefix: NOBODY };
}

module.exports = { unprivilegedCopy, NOBODY };
