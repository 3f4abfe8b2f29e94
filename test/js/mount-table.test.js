'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { getMounts } = require('../..');
const { needTools, run, tempDir, mount } = require('../helpers/system');

function unhex(text) {
  return Buffer.from(text.replace(/\\x([0-9a-f]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1')
    .toString('utf8');
}

function findmntTable() {
  const columns = ['ID', 'PARENT', 'MAJ:MIN', 'FSROOT', 'TARGET', 'FSTYPE', 'SOURCE', 'VFS-OPTIONS', 'FS-OPTIONS',
    'OPT-FIELDS'];
  const out = run('findmnt', ['--kernel', '--raw', '--noheadings', '--nofsroot', '-o', columns.join(',')]);
  return out.split('\n').filter(Boolean).map((line) => {
    const [id, parentId, device, root, mountPoint, fstype, source, options, superOptions, optional] =
      line.split(' ').map(unhex);
    const [major, minor] = device.split(':').map(Number);
    return {
      id: Number(id), parentId: Number(parentId), major, minor, root, mountPoint, options,
      optionalFields: optional ? optional.split(' ') : [], fstype, source, superOptions,
    };
  });
}

test("this machine's mount table matches findmnt, a mount point with blanks included", async (t) => {
  if (!needTools(t, 'findmnt')) return;
  const isRoot = process.getuid() === 0;
  if (isRoot) { // a mount of our own shows the escapes
    const dir = path.join(tempDir(t, 'zavolt-mt-'), 'a b\tc\\d');
    fs.mkdirSync(dir);
    mount(t, ['-t', 'tmpfs', '-o', 'size=64k,ro', 'src with space'], dir);
  }
  // Other tests mount and unmount meanwhile: compare a table that did not
  // change while findmnt read it.
  for (let attempt = 0; ; attempt++) {
    const before = await getMounts();
    const theirs = findmntTable();
    const after = await getMounts();
    if (attempt < 10 && JSON.stringify(before) !== JSON.stringify(after)) continue;
    assert.deepEqual(before.map(({ isReadOnly, ...rest }) => rest), theirs);
    if (isRoot) {
      const ours = before.find((m) => m.source === 'src with space');
      assert.ok(ours && ours.mountPoint.endsWith('/a b\tc\\d') && ours.isReadOnly, JSON.stringify(ours));
    }
    break;
  }
});
