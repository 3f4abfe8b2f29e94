'use strict';
// zavolt with df's own options, beside df with the same options on the same
// paths, in a private mount namespace with volumes the test makes (two
// tmpfs, one with a file in it, and an ext4 image with blocks reserved for
// root): the same figures and headers row for row, -P byte for byte; a row
// per path argument; a device node; names that are not UTF-8.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { needRoot, needLoopDevices, needTools, run, tempDir, makeImage, defer } = require('../helpers/system');
const { inPrivateMounts } = require('../helpers/private-mounts');
const { tableRows } = require('../helpers/table-rows');

const needMounts = (t, ...tools) => needRoot(t) && needTools(t, 'unshare', 'df', ...tools);

// The volumes: tmpfs on a (1004 KiB, a 300 KiB file in it) and b (3 MiB),
// ext4 on c from a loop device, which is detached after the test.
function volumes(t) {
  const dir = tempDir(t);
  const image = makeImage(t, 16);
  run('mkfs.ext4', ['-q', '-m', '5', image]);
  const device = run('losetup', ['--find', '--show', image]).trim();
  defer(t, () => run('losetup', ['-d', device]));
  const [a, b, c] = ['a', 'b', 'c'].map((name) => path.join(dir, name));
  const setup = [
    ['mkdir', a, b, c],
    ['mount', '-t', 'tmpfs', '-o', 'size=1001k', 'tmpfs', a],
    ['mkdir', path.join(a, 'sub')],
    // 300 KiB of data (node rather than dd, which the sanitizer run's
    // preloaded runtime refuses).
    [process.execPath, '-e', `require('fs').writeFileSync(${JSON.stringify(path.join(a, 'file'))}, Buffer.alloc(300 * 1024))`],
    ['mount', '-t', 'tmpfs', '-o', 'size=3m', 'tmpfs', b],
    ['mount', device, c],
  ];
  return { setup, device, paths: [a, path.join(a, 'sub'), b, c, path.join(c, 'lost+found')], a, b, c };
}

const rows = tableRows;

// zavolt's header for each of df's fields (the size column's is df's own
// under -B and -k).
const HEADERS = {
  source: 'SOURCE', fstype: 'TYPE', size: 'SIZE', used: 'USED', avail: 'AVAIL', pcent: 'USE%', itotal: 'INODES',
  iused: 'IUSED', iavail: 'IFREE', ipcent: 'IUSE%', file: 'FILE', target: 'MOUNTED ON',
};

const F = 'source,size,used,avail,pcent,target';
const BYTE_FIELDS = F.split(',');
const INODE_FIELDS = ['source', 'itotal', 'iused', 'iavail', 'ipcent', 'target'];
// zavolt's options, df's (zavolt's default is df -h, so df gets -h where no
// size option is given), df's fields in its order, and the header df and
// zavolt print for the size column where it is df's.
const CASES = {
  '-H': [['-H'], ['-H', `--output=${F}`], BYTE_FIELDS],
  '--si': [['--si'], ['--si', `--output=${F}`], BYTE_FIELDS],
  '-B1': [['-B1'], ['-B1', `--output=${F}`], BYTE_FIELDS, '1B-blocks'],
  '-BK': [['-BK'], ['-BK', `--output=${F}`], BYTE_FIELDS, '1K-blocks'],
  '-BM': [['-BM'], ['-BM', `--output=${F}`], BYTE_FIELDS, '1M-blocks'],
  '-B1M': [['-B1M'], ['-B1M', `--output=${F}`], BYTE_FIELDS, '1M-blocks'],
  '-BKB': [['--block-size=KB'], ['-BKB', `--output=${F}`], BYTE_FIELDS, '1kB-blocks'],
  '-k': [['-k'], ['-k', `--output=${F}`], BYTE_FIELDS, '1K-blocks'],
  '-T': [['-T'], ['-T', '-h'], ['source', 'fstype', ...BYTE_FIELDS.slice(1)]],
  '--total': [['--total'], ['--total', '-h', `--output=${F}`], BYTE_FIELDS],
  '-i --total': [['-i', '--total'], ['-i', '--total'], INODE_FIELDS],
  '--output -h (df scales inode counts then too)': [['--output', '-h'], ['--output', '-h'],
    ['source', 'fstype', 'itotal', 'iused', 'iavail', 'ipcent', 'size', 'used', 'avail', 'pcent', 'file', 'target']],
  '--output=file,target,avail': [['--output=file,target,avail'], ['--output=file,target,avail', '-h'],
    ['file', 'target', 'avail']],
  '--output -H -i': [['-H', '-o', 'source,itotal,iused,iavail,ipcent,target'], ['-H', '-i'], INODE_FIELDS],
};
// Options whose output is df's own layout, compared byte for byte.
const SAME_BYTES = [['-P'], ['-P', '-T'], ['-P', '--total'], ['-P', '-BM'], ['-P', '-H'], ['-P', '-i']];

test("df's options give df's figures and headers, row for row; -P df's very lines", (t) => {
  if (!needMounts(t, 'mkfs.ext4', 'losetup') || !needLoopDevices(t)) return;
  const { setup, paths } = volumes(t);
  const cases = Object.entries(CASES);
  const results = inPrivateMounts({
    setup,
    runs: [
      ...cases.flatMap(([, [ours, dfs]]) => [['zavolt', ...ours, ...paths], ['df', ...dfs, ...paths]]),
      ...SAME_BYTES.flatMap((options) => [['zavolt', ...options, ...paths], ['df', ...options, ...paths]]),
    ],
  });
  cases.forEach(([name, [, , fields, sizeHeader]], i) => {
    const [ours, theirs] = results.slice(2 * i, 2 * i + 2);
    assert.deepEqual([ours.status, ours.stderr, theirs.status], [0, '', 0], name);
    const [dfHeader, ...dfLines] = theirs.stdout.trimEnd().split('\n');
    const { header, body } = rows(ours.stdout);
    assert.equal(body.length, dfLines.length, `${name}: a row for each of df's lines\n${ours.stdout}${theirs.stdout}`);
    const headerOf = (field) => (field === 'size' && sizeHeader ? sizeHeader : HEADERS[field]);
    if (sizeHeader) {
      assert.ok(dfHeader.split(/\s+/).includes(sizeHeader), `${name}: df says ${sizeHeader}`);
      assert.ok(header.includes(sizeHeader), `${name}: zavolt says ${sizeHeader}\n${ours.stdout}`);
    }
    dfLines.forEach((line, row) => {
      const expected = line.trim().split(/\s+/);
      const got = fields.map((field) => body[row][headerOf(field)]);
      assert.deepEqual(got, expected, `${name}, row ${row}\n${ours.stdout}${theirs.stdout}`);
    });
  });
  SAME_BYTES.forEach((options, i) => {
    const [ours, theirs] = results.slice(2 * (cases.length + i), 2 * (cases.length + i) + 2);
    assert.equal(ours.status, 0, ours.stderr);
    assert.equal(ours.stdout, theirs.stdout, options.join(' '));
  });
});

test('1,000 path arguments on 3 volumes: a row each, in order, as df -P prints them; --json a record each', (t) => {
  if (!needMounts(t, 'mkfs.ext4', 'losetup') || !needLoopDevices(t)) return;
  const { setup, paths } = volumes(t);
  const many = Array.from({ length: 1000 }, (_, i) => paths[(i * 7) % paths.length]);
  const [ours, theirs, json] = inPrivateMounts({
    setup,
    runs: [['zavolt', '-P', ...many], ['df', '-P', ...many], ['zavolt', '--json', '-B1', ...many]],
  });
  assert.equal(ours.status, 0, ours.stderr);
  assert.equal(theirs.stdout.split('\n').length, 1002);
  assert.equal(ours.stdout, theirs.stdout);
  const records = JSON.parse(json.stdout);
  assert.deepEqual(records.map((r) => r.path), many);
  // One measurement per volume: the rows of a volume show the same record.
  const byMount = new Map();
  for (const { path: _path, ...record } of records) {
    const first = byMount.get(record.mountPoint) ?? record;
    byMount.set(record.mountPoint, first);
    assert.deepEqual(record, first);
  }
  assert.equal(byMount.size, 3);
});

test('a block device node shows the filesystem mounted from it, as df DEVICE', (t) => {
  if (!needMounts(t, 'mkfs.ext4', 'losetup') || !needLoopDevices(t)) return;
  const { setup, device, c } = volumes(t);
  const [ours, theirs, json] = inPrivateMounts({
    setup,
    runs: [['zavolt', '-P', device, '/dev/null'], ['df', '-P', device, '/dev/null'], ['zavolt', '--json', device]],
  });
  assert.equal(ours.status, 0, ours.stderr);
  assert.equal(ours.stdout, theirs.stdout);
  const [record] = JSON.parse(json.stdout);
  assert.deepEqual([record.path, record.mountPoint, record.fstype], [device, c, 'ext4']);
});

test('a mount point whose name is not UTF-8: -t, -x and a path argument find it by its bytes', (t) => {
  if (!needMounts(t)) return;
  const dir = tempDir(t);
  // bash's $'\xff' puts the byte itself in the argument.
  const odd = `"${dir}"/$'odd\\xff'`;
  const shown = `${dir}/odd\ufffd`;
  const runs = [
    `zavolt -t tmpfs -o target,size,avail,file | grep -F '${shown} '`,
    `zavolt -x ext4 -x btrfs -o target,size | grep -F '${shown} '`,
    `zavolt -P ${odd}; df -P ${odd}`,
    `zavolt --json -t tmpfs --sort=target ${odd} /dev/shm`,
    `zavolt --json ${odd}/sub/`,
  ].map((line) => ['sh', line]);
  const [listed, excluded, both, json, below] = inPrivateMounts({
    setup: [
      ['bash', '-c', `mkdir ${odd} && mount -t tmpfs -o size=2m tmpfs ${odd} && mkdir ${odd}/sub`],
    ],
    runs,
  });
  for (const [name, result] of Object.entries({ listed, excluded, both, json, below })) {
    assert.equal(result.status, 0, `${name}: ${result.stderr}${result.stdout}`);
    assert.equal(result.stderr, '', name);
  }
  assert.match(listed.stdout, /^\S+ +2\.0M +2\.0M +-$/m);
  assert.match(excluded.stdout, /^\S+ +2\.0M$/m);
  const [zLines, dLines] = [both.stdout.split('\n').slice(0, 2), both.stdout.split('\n').slice(2, 4)];
  assert.deepEqual(zLines, dLines, 'the figures of df -P, with U+FFFD for the byte');
  const records = JSON.parse(json.stdout);
  assert.deepEqual(records.map((r) => [r.path, r.mountPoint]), [['/dev/shm', '/dev/shm'], [shown, shown]]);
  assert.equal(records[1].size, 2 * 1024 * 1024);
  assert.equal(JSON.parse(below.stdout)[0].mountPoint, shown);
});
