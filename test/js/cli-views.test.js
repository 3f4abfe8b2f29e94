'use strict';
// The views of the zavolt command on volumes each test makes in a private
// mount namespace, checked against df and findmnt run in the same one:
// --inodes, -t and -x, --sort, --output, and rows that tell a read-only
// bind mount and a btrfs subvolume apart.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { needRoot, needLoopDevices, needTools, run, tempDir, makeImage, defer } = require('../helpers/system');
const { inPrivateMounts } = require('../helpers/private-mounts');
const { tableRows } = require('../helpers/table-rows');

const needMounts = (t, ...tools) => needRoot(t) && needTools(t, 'unshare', 'df', 'findmnt', ...tools);

// A loop device on a fresh image made by `mkfs` ([command, ...args]),
// detached after the test.
function loopDevice(t, sizeMiB, mkfs) {
  const image = makeImage(t, sizeMiB);
  run(mkfs[0], [...mkfs.slice(1), image]);
  const device = run('losetup', ['--find', '--show', image]).trim();
  defer(t, () => run('losetup', ['-d', device]));
  return device;
}

// Setup steps: a tmpfs on `dir` with mount options `options`, and `files`
// empty files in it.
const tmpfs = (dir, options, files = 0) => [
  ['mount', '-t', 'tmpfs', '-o', options, 'tmpfs', dir],
  ...(files ? [['sh', '-c', `for i in $(seq ${files}); do : > "$1/f$i"; done`, 'sh', dir]] : []),
];

const rows = (stdout) => tableRows(stdout).body;

// df's --output columns for each target, split at blanks (no target here
// has one).
function dfColumns(stdout) {
  return stdout.trimEnd().split('\n').slice(1).map((line) => line.trim().split(/\s+/));
}

// Needs the inode fields of the records (inodes, inodesUsed, inodesFree).
test('--inodes shows the figures df -i shows, on tmpfs with nr_inodes= and on ext4, and sorts by them', (t) => {
  if (!needMounts(t, 'mkfs.ext4', 'losetup') || !needLoopDevices(t)) return;
  const device = loopDevice(t, 32, ['mkfs.ext4', '-q', '-N', '2048']);
  const [small, ext4] = [tempDir(t), tempDir(t)];
  const [table, json, byCount, byUse, df] = inPrivateMounts({
    setup: [...tmpfs(small, 'size=1m,nr_inodes=1000', 70), ['mount', device, ext4], ['mkdir', `${ext4}/d`]],
    runs: [
      ['zavolt', '-i', small, ext4],
      ['zavolt', '--json', small, ext4],
      ['zavolt', '-i', '--sort=inodes', small, ext4],
      ['zavolt', '-i', '--sort=iuse', small, ext4],
      ['df', '--output=target,itotal,iused,iavail,ipcent', small, ext4],
    ],
  });
  assert.deepEqual([table.status, table.stderr], [0, ''], table.stdout);
  const expected = dfColumns(df.stdout);
  const shown = rows(table.stdout).map((r) => [r['MOUNTED ON'], r.INODES, r.IUSED, r.IFREE, r['IUSE%']]);
  assert.deepEqual(shown, expected, table.stdout);
  assert.equal(shown[0][1], '1000');
  assert.deepEqual(
    JSON.parse(json.stdout).map((r) => [r.mountPoint, ...[r.inodes, r.inodesUsed, r.inodesFree].map(String)]),
    expected.map((columns) => columns.slice(0, 4)),
  );
  const order = (key) => [...expected].sort((a, b) => parseInt(b[key], 10) - parseInt(a[key], 10)).map((c) => c[0]);
  assert.deepEqual(order(1), [ext4, small], 'the figures order them');
  assert.deepEqual(order(4), [small, ext4], 'the figures order them');
  assert.deepEqual(rows(byCount.stdout).map((r) => r['MOUNTED ON']), order(1), '--sort=inodes');
  assert.deepEqual(rows(byUse.stdout).map((r) => r['MOUNTED ON']), order(4), '--sort=iuse');
});

test('-t and -x choose the volumes df -t and df -x choose, in the table and in --json', (t) => {
  if (!needMounts(t, 'mkfs.ext4', 'losetup') || !needLoopDevices(t)) return;
  const device = loopDevice(t, 16, ['mkfs.ext4', '-q']);
  const base = tempDir(t);
  const dirs = ['a', 'b', 'c'].map((name) => path.join(base, name));
  for (const dir of dirs) fs.mkdirSync(dir);
  // Ours, and df's (which takes no comma list).
  const filters = [
    [['-t', 'tmpfs']],
    [['-x', 'tmpfs']],
    [['-t', 'ext4', '-t', 'tmpfs']],
    [['-t', 'ext4,tmpfs', '-x', 'proc'], ['-t', 'ext4', '-t', 'tmpfs', '-x', 'proc']],
    [['-x', 'tmpfs,ext4'], ['-x', 'tmpfs', '-x', 'ext4']],
  ];
  const results = inPrivateMounts({
    setup: [...tmpfs(dirs[0], 'size=1m'), ['mount', device, dirs[1]], ...tmpfs(dirs[2], 'size=2m')],
    runs: filters.flatMap(([filter, dfFilter = filter]) => [
      ['zavolt', '--json', ...filter],
      ['zavolt', ...filter],
      ['df', '--output=target', ...dfFilter],
    ]),
  });
  const ours = (targets) => targets.filter((target) => target.startsWith(`${base}/`));
  filters.forEach(([filter], i) => {
    const [json, table, df] = results.slice(3 * i, 3 * i + 3);
    const expected = ours(df.stdout.trim().split('\n').slice(1));
    if (filter.includes('-t')) assert.ok(expected.length > 0, `${filter}: df shows some of the test's volumes`);
    assert.deepEqual(ours(JSON.parse(json.stdout).map((r) => r.mountPoint)), expected, `--json ${filter}`);
    assert.deepEqual(ours(rows(table.stdout).map((r) => r['MOUNTED ON'])), expected, `table ${filter}`);
  });
});

test('--sort orders the rows as df\'s figures say, names A to Z, figures largest first; -r reverses', (t) => {
  if (!needMounts(t)) return;
  const base = tempDir(t);
  // Sizes and use that order the volumes differently by each key.
  const volumes = [['m', 'size=3m', 1], ['k', 'size=1m', 40], ['z', 'size=2m', 5]];
  const setup = [];
  for (const [name, options, files] of volumes) {
    fs.mkdirSync(path.join(base, name));
    setup.push(...tmpfs(path.join(base, name), options, files));
    setup.push(['sh', '-c', `head -c ${files * 20000} /dev/zero > "$1/data"`, 'sh', path.join(base, name)]);
  }
  const keys = ['target', 'size', 'used', 'avail', 'use'];
  const results = inPrivateMounts({
    setup,
    runs: [
      ['df', '-B1', '--output=target,size,used,avail,pcent', '-t', 'tmpfs'],
      ...keys.flatMap((key) => [['zavolt', '--json', '-t', 'tmpfs', `--sort=${key}`], ['zavolt', '-t', 'tmpfs', `--sort=${key}`, '-r']]),
    ],
  });
  const df = dfColumns(results[0].stdout).filter(([target]) => target.startsWith(`${base}/`))
    .map(([target, ...figures]) => ({ target, figures: figures.map((f) => parseInt(f, 10)) }));
  assert.equal(df.length, 3);
  keys.forEach((key, i) => {
    const expected = key === 'target'
      ? df.map((v) => v.target).sort()
      : [...df].sort((a, b) => b.figures[i - 1] - a.figures[i - 1]).map((v) => v.target);
    const ours = (targets) => targets.filter((target) => target.startsWith(`${base}/`));
    const [json, reversed] = results.slice(1 + 2 * i, 3 + 2 * i);
    assert.deepEqual(ours(JSON.parse(json.stdout).map((r) => r.mountPoint)), expected, key);
    assert.deepEqual(ours(rows(reversed.stdout).map((r) => r['MOUNTED ON'])), [...expected].reverse(), `${key} -r`);
  });
});

test('--output shows the columns named, in that order, with df\'s figures', (t) => {
  if (!needMounts(t)) return;
  const dir = tempDir(t);
  const [zavolt, df] = inPrivateMounts({
    setup: [...tmpfs(dir, 'size=4m'), ['sh', '-c', `head -c 1500000 /dev/zero > "$1/data"`, 'sh', dir]],
    runs: [['zavolt', '-o', 'pcent,target,size,fstype,avail,source', dir], ['df', '-h', '--output=pcent,target,size,fstype,avail,source', dir]],
  });
  assert.equal(zavolt.stdout.split('\n')[0].split(/\s{2,}/).join('|'), 'USE%|MOUNTED ON|SIZE|TYPE|AVAIL|SOURCE');
  const [row] = rows(zavolt.stdout);
  assert.deepEqual(Object.values(row), dfColumns(df.stdout)[0]);
});

test('a read-only bind mount and a btrfs subvolume: each row as findmnt tells the mount', (t) => {
  if (!needMounts(t, 'mkfs.btrfs', 'btrfs', 'losetup') || !needLoopDevices(t)) return;
  const device = loopDevice(t, 128, ['mkfs.btrfs', '-q']);
  const base = tempDir(t);
  const [whole, bind, pool, subvolume] = ['whole', 'bind', 'pool', 'sub'].map((name) => path.join(base, name));
  for (const dir of [whole, bind, pool, subvolume]) fs.mkdirSync(dir);
  const targets = [whole, bind, pool, subvolume];
  const results = inPrivateMounts({
    setup: [
      ...tmpfs(whole, 'size=1m'),
      ['mkdir', `${whole}/www`],
      ['mount', '--bind', `${whole}/www`, bind],
      ['mount', '-o', 'remount,bind,ro', bind],
      ['mount', device, pool],
      ['btrfs', '-q', 'subvolume', 'create', `${pool}/sub1`],
      ['mount', '-o', 'subvol=sub1', device, subvolume],
    ],
    runs: [['zavolt', '--all'], ['findmnt', '-J', '-o', 'TARGET,SOURCE,OPTIONS', '--list']],
  });
  const [zavolt, findmnt] = results;
  const mounts = JSON.parse(findmnt.stdout).filesystems.filter((m) => targets.includes(m.target));
  const shown = rows(zavolt.stdout).filter((r) => targets.includes(r['MOUNTED ON']));
  assert.deepEqual(
    shown.map((r) => [r['MOUNTED ON'], r.SOURCE, r.RO === 'ro']),
    mounts.map((m) => [m.target, m.source, m.options.split(',').includes('ro')]),
    zavolt.stdout,
  );
  assert.ok(shown.some((r) => r.RO === 'ro') && shown.some((r) => /\[\/sub1\]$/.test(r.SOURCE)), zavolt.stdout);
  // The sizes of a tmpfs and its bind mount are one; so are those of a
  // btrfs volume and its subvolume: the rows differ in what the mount is.
  const looks = shown.map(({ 'MOUNTED ON': target, ...rest }) => JSON.stringify(rest));
  assert.equal(new Set(looks).size, looks.length, 'no two rows alike but for the mount point');
});

test('COLUMNS=40 and 60: no line longer, no two rows alike, ten mount points that differ at the end only', (t) => {
  if (!needMounts(t)) return;
  const dir = tempDir(t);
  const points = Array.from({ length: 10 }, (_, i) => path.join(dir, 'mnt', `small${i}`));
  const [narrow, sixty, json] = inPrivateMounts({
    setup: points.flatMap((p) => [['mkdir', '-p', p], ['mount', '-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', p]]),
    runs: [['sh', 'COLUMNS=40 zavolt'], ['sh', 'COLUMNS=60 zavolt'], ['zavolt', '--json']],
  });
  const listed = JSON.parse(json.stdout).length;
  for (const [columns, result] of [[40, narrow], [60, sixty]]) {
    assert.equal(result.status, 0, result.stderr);
    const lines = result.stdout.trimEnd().split('\n');
    assert.equal(lines.length, 1 + listed, result.stdout);
    for (const line of lines) assert.ok([...line].length <= columns, `${columns}: ${line}`);
    assert.equal(new Set(lines).size, lines.length, `${columns}: no two rows alike\n${result.stdout}`);
    assert.match(lines[0], /^MOUNTED ON +.*AVAIL +USE%/, 'the mount point, the space available and use% stay');
  }
});
