'use strict';
// A table longer than the package takes in one go (its objects are made, its
// entries filtered, its mounts submitted and their results delivered a slice
// at a time): getMounts gives findmnt's table whole, an unchanged entry keeps
// its object across readings, and listVolumes lists every mount once, under
// a timeout too.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { needRoot, needTools, tempDir } = require('../helpers/system');
const { inPrivateMounts } = require('../helpers/private-mounts');

const MOUNTS = 1200;

const program = `
const { execFileSync } = require('node:child_process');
const zavolt = require(process.env.ZAVOLT_PACKAGE);
const dir = process.argv[1];
const unhex = (text) => Buffer.from(text.replace(/\\\\x([0-9a-f]{2})/gi,
  (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
function findmnt() {
  const columns = 'ID,PARENT,MAJ:MIN,FSROOT,TARGET,FSTYPE,SOURCE,VFS-OPTIONS,FS-OPTIONS,OPT-FIELDS';
  const out = execFileSync('findmnt', ['--kernel', '--raw', '--noheadings', '--nofsroot', '-o', columns],
    { encoding: 'utf8', maxBuffer: 1 << 28 });
  return out.split('\\n').filter(Boolean).map((line) => {
    const [id, parentId, device, root, mountPoint, fstype, source, options, superOptions, optional] =
      line.split(' ').map(unhex);
    const [major, minor] = device.split(':').map(Number);
    return { id: Number(id), parentId: Number(parentId), major, minor, root, mountPoint, options,
      optionalFields: optional ? optional.split(' ') : [], fstype, source, superOptions };
  });
}
(async () => {
  const first = await zavolt.getMounts();
  const theirs = findmnt();
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'one-more', dir + '/1']);
  const second = await zavolt.getMounts();
  const listed = await zavolt.listVolumes({ types: ['tmpfs'] });
  const timed = await zavolt.listVolumes({ types: ['tmpfs'], timeoutMs: 1 });
  process.stdout.write(JSON.stringify({
    first: first.map(({ isReadOnly, ...rest }) => rest),
    theirs,
    frozen: first.every((m) => Object.isFrozen(m) && Object.isFrozen(m.optionalFields)),
    kept: first.filter((m, i) => second[i] === m).length,
    added: second.length - first.length,
    listed: listed.map((v) => [v.mountPoint, v.size]),
    timed: timed.map((v) => [v.mountPoint, v.size, v.error ? v.error.code : null]),
  }));
})();
`;

test(`a table of ${MOUNTS} mounts: whole, its unchanged entries kept, each mount listed once`, (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'findmnt')) return;
  const dir = path.join(tempDir(t, 'zavolt-many-'), 'many');
  const [run] = inPrivateMounts({
    setup: [['mkdir', dir], ['mount', '-t', 'tmpfs', '-o', 'size=1m', 'zavolt-many', dir],
      ['sh', '-c', `cd ${dir} && for i in $(seq 1 ${MOUNTS}); do mkdir $i && mount -t tmpfs -o size=64k m$i $i; done`]],
    runs: [[process.execPath, '-e', program, dir]],
  });
  assert.equal(run.status, 0, run.stderr);
  const report = JSON.parse(run.stdout);
  assert.ok(report.first.length > MOUNTS, `${report.first.length} entries`);
  assert.deepEqual(report.first, report.theirs);
  assert.ok(report.frozen, 'every entry and its optional fields frozen');
  assert.equal(report.kept, report.first.length, 'a mount added on top keeps every other entry\'s object');
  assert.equal(report.added, 1);

  // In table order; the mount over ${dir}/1, the last, covers the one
  // below, which is not listed.
  const expected = [dir, ...Array.from({ length: MOUNTS - 1 }, (_, i) => `${dir}/${i + 2}`), `${dir}/1`];
  assert.deepEqual(report.listed.filter(([where]) => where.startsWith(dir)),
    expected.map((where) => [where, where === dir ? 2 ** 20 : 64 * 1024]));
  // Under a timeout every mount has its record: measured, or timed out.
  const timed = report.timed.filter(([where]) => where.startsWith(dir));
  assert.deepEqual(timed.map(([where]) => where), expected);
  for (const [where, size, code] of timed) {
    assert.ok(code === null ? size > 0 : code === 'ETIMEDOUT' && size === null, `${where}: ${size} ${code}`);
  }
});
