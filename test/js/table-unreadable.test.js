'use strict';
// A mount table that cannot be read: a child in a private mount namespace
// whose /proc/self/mountinfo is covered by a device node that opens no
// device (the rest of /proc stays, which the sanitizers need). Every call
// that needs the table fails as Node's fs fails on that file itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needRoot, needTools, runNode, tempDir } = require('../helpers/system');

// Runs node with /proc/self/mountinfo covered by a device node made in
// `dir`; node keeps the shell's PID, so /proc/$$ is its own.
const coverTable = (dir) => ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
  `mknod '${dir}/nodev' c 0 0 && mount --bind '${dir}/nodev' /proc/$$/mountinfo && exec "$0" "$@"`];

const child = `
const fs = require('node:fs');
const zavolt = require(process.env.ZAVOLT_PACKAGE);
const shape = (e) => ({ name: e.name, code: e.code, errno: e.errno, syscall: e.syscall, path: e.path,
  message: e.message });
const failure = (promise) => promise.then((value) => ({ resolved: typeof value }), shape);
const watched = (iterate) => new Promise((resolve) => {
  const watcher = zavolt.watchVolumes({ persistent: false });
  if (iterate) (async () => { for await (const change of watcher) resolve({ change }); })().catch((e) => resolve(shape(e)));
  else watcher.on('error', (e) => resolve(shape(e)));
});
(async () => {
  let fsError;
  try { fs.readFileSync('/proc/self/mountinfo'); } catch (e) { fsError = { code: e.code, errno: e.errno, message: e.message }; }
  const results = {
    getMounts: await failure(zavolt.getMounts()),
    getVolumeInfo: await failure(zavolt.getVolumeInfo('/')),
    listVolumes: await failure(zavolt.listVolumes()),
    'watchVolumes (error event)': await watched(false),
    'watchVolumes (for await)': await watched(true),
  };
  console.log(JSON.stringify({ fsError, results }));
})();
`;

test('an unreadable mount table fails getMounts, getVolumeInfo, listVolumes and the watch alike', (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'mount', 'mknod')) return;
  const dir = tempDir(t, 'zavolt-no-table-');
  const run = runNode(child, { prefix: coverTable(dir), timeout: 20000 });
  assert.equal(run.status, 0, run.stderr);
  const { fsError, results } = JSON.parse(run.stdout);
  assert.ok(fsError, 'the child cannot read /proc/self/mountinfo');
  for (const [call, error] of Object.entries(results)) {
    assert.deepEqual(error, {
      name: 'Error',
      code: fsError.code,
      errno: fsError.errno,
      syscall: 'read',
      path: '/proc/self/mountinfo',
      message: fsError.message.replace(/, open '/, ", read '"),
    }, call);
  }
});
