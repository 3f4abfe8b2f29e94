'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { zavolt } = require('../helpers/addon');
const { unprivilegedCopy } = require('../helpers/unprivileged');
const { assertCapacityMatchesPython: assertMatchesPython } = require('../helpers/measure');
const {
  needRoot, needTools, mountTmpfs, runNode, tempDir,
} = require('../helpers/system');

const { getVolumeMetadata } = zavolt;
const STAMP = String.raw`^\[\d\d:\d\d:\d\d\.\d\d\d\] `;

function assertPlainRejection(error, message) {
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(error.message, message);
  assert.deepEqual(Object.keys(error), []);
  assert.equal('code' in error, false);
}

test('capacity matches os.statvfs for /, a regular file and /proc', async (t) => {
  if (!needTools(t, 'python3')) return;
  await assertMatchesPython(t, '/');
  const dir = tempDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  await assertMatchesPython(t, file); // statvfs of a file: the filesystem holding it
  assert.deepEqual(await assertMatchesPython(t, '/proc'), { size: 0, used: 0, available: 0 });
});

test('a tmpfs of known size reports exactly that size', async (t) => {
  if (!needRoot(t) || !needTools(t, 'python3', 'mount')) return;
  const dir = mountTmpfs(t, 8 * 1024 * 1024);
  fs.writeFileSync(path.join(dir, 'data'), Buffer.alloc(3 * 1024 * 1024, 1));
  const ours = await assertMatchesPython(t, dir);
  assert.equal(ours.size, 8 * 1024 * 1024);
  assert.equal(ours.used, 3 * 1024 * 1024);
  assert.equal(ours.available, 5 * 1024 * 1024);
});

test('failures reject with the system wording, as plain Errors', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  fs.symlinkSync('loop-b', path.join(dir, 'loop-a'));
  fs.symlinkSync('loop-a', path.join(dir, 'loop-b'));
  const long = '/' + 'a'.repeat(5000);
  const cases = [
    ['/no/such', "realpath failed for '/no/such': No such file or directory (2)"],
    ['/tmp\0/x', 'Invalid path containing null byte'],
    ['\0', 'Invalid path containing null byte'],
    [`${file}/below`, `realpath failed for '${file}/below': Not a directory (20)`],
    [`${dir}/loop-a`, `realpath failed for '${dir}/loop-a': Too many levels of symbolic links (40)`],
    [long, `realpath failed for '${long}': File name too long (36)`],
  ];
  for (const [mountPoint, message] of cases) {
    const error = await getVolumeMetadata({ mountPoint }).then(() => assert.fail(mountPoint), (e) => e);
    assertPlainRejection(error, message);
  }
});

test('a directory the caller may not read fails in open with EACCES', async (t) => {
  if (!needRoot(t) || !needTools(t, 'setpriv')) return;
  const nobody = unprivilegedCopy(t);
  const { dir } = nobody;
  const locked = path.join(dir, 'locked');
  fs.mkdirSync(locked, { mode: 0o700 });

  const { status, stdout, stderr } = runNode(`
    const z = require(process.env.ZAVOLT_PACKAGE);
    z.setDebugLogging(true);
    z.getVolumeMetadata({ mountPoint: ${JSON.stringify(locked)} }).then(
      () => console.log('resolved'),
      (e) => console.log(JSON.stringify({ message: e.message, keys: Object.keys(e), plain: Object.getPrototypeOf(e) === Error.prototype })));`,
  { prefix: nobody.prefix, env: nobody.env, cwd: dir });
  assert.equal(status, 0, stderr);
  const message = `open failed for '${locked}': Permission denied (13)`;
  assert.deepEqual(JSON.parse(stdout), { message, keys: [], plain: true });
  const trace = stderr.split('\n').filter(Boolean).map((l) => l.replace(new RegExp(STAMP), ''));
  assert.deepEqual(trace.slice(-3), [
    ` [LinuxMetadataWorker] Using validated mount point: ${locked}`,
    ` [LinuxMetadataWorker] open failed for ${locked}: Permission denied (13)`,
    ` [LinuxMetadataWorker] error: ${message}`,
  ]);
});

test('each request writes its trace lines in order', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  const { status, stdout, stderr } = runNode(`
    const z = require(process.env.ZAVOLT_PACKAGE);
    z.setDebugLogging(true);
    (async () => {
      const sizes = [];
      for (const mountPoint of ${JSON.stringify(['/tmp/', '/no/such', 'ab\0cd', `${file}/x`])}) {
        await z.getVolumeMetadata({ mountPoint }).then((r) => sizes.push([r.size, r.available]), () => sizes.push(null));
        process.stderr.write('--\\n');
      }
      console.log(JSON.stringify(sizes));
    })();`);
  assert.equal(status, 0, stderr);
  const [[size, available]] = JSON.parse(stdout);
  const gb = (n) => (n / 1e9).toFixed(3);
  const runs = stderr.split('--\n').map((block) =>
    block.split('\n').filter(Boolean).map((line) => {
      assert.match(line, new RegExp(STAMP));
      return line.replace(new RegExp(STAMP), '');
    }));
  const tmp = fs.realpathSync('/tmp');
  const missing = "realpath failed for '/no/such': No such file or directory (2)";
  const notDir = `realpath failed for '${file}/x': Not a directory (20)`;
  assert.deepEqual(runs.slice(0, 4), [
    [
      ' [LinuxMetadataWorker] starting statvfs for /tmp/',
      ' [ValidateAndCanonicalizePath] Validating path: /tmp/ (allow_nonexistent: 0)',
      ` [ValidateAndCanonicalizePath] Canonicalized: /tmp/ -> ${tmp}`,
      ` [LinuxMetadataWorker] Using validated mount point: ${tmp}`,
      ` [LinuxMetadataWorker] /tmp/ {size: ${gb(size)} GB, available: ${gb(available)} GB}`,
    ],
    [
      ' [LinuxMetadataWorker] starting statvfs for /no/such',
      ' [ValidateAndCanonicalizePath] Validating path: /no/such (allow_nonexistent: 0)',
      ` [ValidateAndCanonicalizePath] Failed: ${missing}`,
      ` [LinuxMetadataWorker] error: ${missing}`,
    ],
    [
      ' [LinuxMetadataWorker] starting statvfs for ab',
      ' [ValidateAndCanonicalizePath] Validating path: ab (allow_nonexistent: 0)',
      ' [ValidateAndCanonicalizePath] Invalid path containing null byte',
      ' [LinuxMetadataWorker] error: Invalid path containing null byte',
    ],
    [
      ` [LinuxMetadataWorker] starting statvfs for ${file}/x`,
      ` [ValidateAndCanonicalizePath] Validating path: ${file}/x (allow_nonexistent: 0)`,
      ` [ValidateAndCanonicalizePath] Failed: ${notDir}`,
      ` [LinuxMetadataWorker] error: ${notDir}`,
    ],
  ]);
});

test('requests in flight together each get their own answer', async () => {
  const targets = ['/', '/proc', '/no/such', '/tmp'];
  const outcomes = await Promise.all(
    Array.from({ length: 400 }, (_, i) => getVolumeMetadata({ mountPoint: targets[i % 4] })
      .then((r) => r.size, (e) => e.message)),
  );
  for (let i = 0; i < outcomes.length; i++) {
    if (targets[i % 4] === '/no/such') assert.match(String(outcomes[i]), /^realpath failed/);
    else if (targets[i % 4] === '/proc') assert.equal(outcomes[i], 0);
    else assert.equal(typeof outcomes[i], 'number');
  }
});

