'use strict';
// The command's table formatting, on named cases. The expected sizes and
// percentages are what `df -h` and `df` printed for these byte counts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { humanSize, usePercent, inodePercent, formatTable } = require('../../lib/table');

test('sizes read like df -h: powers of 1024, rounded up', () => {
  const cases = {
    'zero': [0, '0'],
    'bytes below 1K stay exact': [1023, '1023'],
    'exactly 1K': [1024, '1.0K'],
    'one byte over rounds up a tenth': [1025, '1.1K'],
    'one page': [4096, '4.0K'],
    'a whole number below 10 keeps its decimal': [9437184, '9.0M'],
    '9.996M rounds up to 10M, no decimal': [10481664, '10M'],
    'just under 1G rounds up to 1.0G': [1073737728, '1.0G'],
    '1023M stays in M': [1072693248, '1023M'],
    'a 252G disk': [270553174016, '252G'],
    '15.86G used rounds up to 16G': [17029287936, '16G'],
    '79.83G available rounds up to 80G': [85715992576, '80G'],
    'beyond 2^53 bytes': [2 ** 60 + 2 ** 40 * 3, '1.1E'],
  };
  for (const [name, [bytes, expected]] of Object.entries(cases)) {
    assert.equal(humanSize(bytes), expected, name);
  }
});

test('use% is used / (used + available), rounded up, as df computes it', () => {
  const cases = {
    'no space at all (pseudo filesystem)': [0, 0, null],
    'unknown capacity': [null, null, null],
    'empty': [0, 4096, 0],
    'a tenth of a percent rounds up': [1, 999, 1],
    'half': [50, 50, 50],
    'full': [100, 0, 100],
    'reserved blocks do not count: the / of this machine': [17029287936, 85715992576, 17],
  };
  for (const [name, [used, available, expected]] of Object.entries(cases)) {
    assert.equal(usePercent(used, available), expected, name);
  }
});

test('iuse% is used inodes of all inodes, rounded up, as df -i computes it', () => {
  const cases = {
    'no inodes reported (btrfs, pseudo filesystems)': [0, 0, null],
    'not measured': [null, null, null],
    'none used': [1000, 0, 0],
    'one of 1000 rounds up': [1000, 1, 1],
    'all used': [16, 16, 100],
    'a tmpfs with nr_inodes=1000 and 3 files': [1000, 4, 1],
  };
  for (const [name, [inodes, used, expected]] of Object.entries(cases)) {
    assert.equal(inodePercent(inodes, used), expected, name);
  }
});

const disk = {
  mountPoint: '/',
  fstype: 'ext4',
  mountFrom: '/dev/vda',
  size: 270553174016,
  used: 17029287936,
  available: 85715992576,
  uuid: '2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00',
  label: 'root',
  inodes: 16777216,
  inodesUsed: 611543,
  inodesFree: 16165673,
  isReadOnly: false,
  root: '/',
};
const hung = {
  mountPoint: '/mnt/dead',
  fstype: 'fuse.hang',
  mountFrom: 'hang',
  size: null,
  used: null,
  available: null,
  uuid: null,
  label: null,
  inodes: null,
  inodesUsed: null,
  inodesFree: null,
  error: Object.assign(new Error('timed out'), { code: 'ETIMEDOUT' }),
};
const proc = {
  ...hung, mountPoint: '/proc', fstype: 'proc', mountFrom: 'proc', size: 0, used: 0, available: 0,
  inodes: 0, inodesUsed: 0, inodesFree: 0, error: undefined,
};
const nfs = { ...hung, mountPoint: '/srv/nfs', fstype: 'nfs4', mountFrom: 'files:/export', error: undefined, status: 'skipped network volume' };

test('the table: aligned columns, a usage bar, failures said in the row', () => {
  assert.equal(
    formatTable([disk, hung, proc, nfs]),
    [
      'MOUNTED ON  TYPE       SOURCE         SIZE  USED  AVAIL  USE%  USAGE       UUID                                  LABEL',
      '/           ext4       /dev/vda       252G   16G    80G   17%  ##........  2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00  root',
      '/mnt/dead   fuse.hang  hang              -     -      -     -  timed out',
      '/proc       proc       proc              0     0      0     -',
      '/srv/nfs    nfs4       files:/export     -     -      -     -  skipped',
      '',
    ].join('\n'),
  );
});

test('the table fits the width down to 40: columns left out in order, then mount points cut in the middle', () => {
  const small = Array.from({ length: 10 }, (_, i) => ({
    ...disk, mountPoint: `/tmp/zavolt-Xy12Ab/mnt/small${i}`, fstype: 'tmpfs', mountFrom: 'small', uuid: null,
    label: null, size: 1048576 * (i + 1), used: 4096, available: 1048576 * i,
  }));
  // Alike at both ends: a cut that keeps a third of the start makes them one.
  const twins = ['alpha', 'gamma'].map((name) => ({ ...disk, mountPoint: `/srv/projects/${name}/data/current` }));
  const records = [disk, ...small, ...twins];
  const natural = Math.max(...formatTable(records).split('\n').map((l) => [...l].length));
  const kept = (out) => out.split('\n')[0].split(/ {2,}/);
  const cases = {
    'no limit: everything whole': [Infinity, (out) => {
      assert.deepEqual(kept(out), ['MOUNTED ON', 'TYPE', 'SOURCE', 'SIZE', 'USED', 'AVAIL', 'USE%', 'USAGE', 'UUID', 'LABEL']);
      assert.match(out, /^\/srv\/projects\/alpha\/data\/current /m);
    }],
    'the UUID goes first, then the mount points are cut': [natural - 20, (out) => {
      assert.deepEqual(kept(out), ['MOUNTED ON', 'TYPE', 'SOURCE', 'SIZE', 'USED', 'AVAIL', 'USE%', 'USAGE', 'LABEL']);
      assert.match(out, /^\/tmp\/zavolt-Xy12Ab\/mnt\/small3 /m);
    }],
    '80: UUID, then mount points cut in the middle': [80, (out) => {
      assert.deepEqual(kept(out), ['MOUNTED ON', 'TYPE', 'SOURCE', 'SIZE', 'USED', 'AVAIL', 'USE%', 'USAGE', 'LABEL']);
      assert.match(out, /^\/tm…12Ab\/mnt\/small3 /m);
    }],
    '60: label and bar too': [60, (out) => {
      assert.deepEqual(kept(out), ['MOUNTED ON', 'TYPE', 'SOURCE', 'SIZE', 'USED', 'AVAIL', 'USE%']);
    }],
    '40: source, used and type too; the use% stays': [40, (out) => {
      assert.deepEqual(kept(out), ['MOUNTED ON', 'SIZE', 'AVAIL', 'USE%']);
    }],
  };
  for (const [name, [columns, check]] of Object.entries(cases)) {
    const out = formatTable(records, { columns });
    const lines = out.trimEnd().split('\n');
    for (const line of lines) assert.ok([...line].length <= columns, `${name}: ${line}`);
    assert.equal(new Set(lines).size, lines.length, `${name}: no two rows alike\n${out}`);
    check(out);
  }
  // Columns named by --output are kept; only the mount point gives way.
  const named = formatTable(records, { output: ['target', 'source', 'avail'], columns: 40 });
  for (const line of named.trimEnd().split('\n')) assert.ok([...line].length <= 40, line);
  assert.match(named, /^MOUNTED ON +SOURCE +AVAIL$/m);
});

test('colour only when asked; text that could drive the terminal is escaped', () => {
  const escapes = /\x1b\[/;
  assert.doesNotMatch(formatTable([disk, hung]), escapes);
  const coloured = formatTable([disk, hung], { color: true });
  assert.match(coloured, /\x1b\[32m17%\x1b\[0m  \x1b\[32m##\.{8}\x1b\[0m/);
  assert.match(coloured, /\x1b\[31mtimed out\x1b\[0m/);
  const evil = { ...disk, mountPoint: '/mnt/a\nb', label: 'x\x1b[2Jy' };
  const out = formatTable([evil]);
  assert.doesNotMatch(out, escapes);
  assert.match(out, /^\/mnt\/a\\x0ab .* x\\x1b\[2Jy$/m);
  assert.equal(out.split('\n').length, 3);
});

test('--bytes prints exact byte counts', () => {
  assert.match(formatTable([disk], { bytes: true }), /270553174016  17029287936  85715992576   17%  /);
});

// A read-only bind mount of part of the disk, a btrfs subvolume, and a
// network volume, beside the disk.
const bind = { ...disk, mountPoint: '/srv/www', isReadOnly: true, root: '/data/www', uuid: null, label: null };
const subvolume = {
  ...disk, mountPoint: '/home', fstype: 'btrfs', mountFrom: '/dev/loop1', root: '/@home', size: 536870912,
  used: 48234496, available: 409993216, inodes: 0, inodesUsed: 0, inodesFree: 0, uuid: null, label: null,
};
const share = { ...nfs, isReadOnly: false, root: '/', remote: true, uri: 'nfs://files/export', remoteHost: 'files' };

test('the views: each row tells its mount apart, and columns empty in every row are left out', () => {
  const cases = {
    'read-only marked, roots after the source, UUID and LABEL only where some row has one': [
      [disk, bind, subvolume], {},
      [
        'MOUNTED ON  TYPE   RO  SOURCE               SIZE  USED  AVAIL  USE%  USAGE       UUID                                  LABEL',
        '/           ext4       /dev/vda             252G   16G    80G   17%  ##........  2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00  root',
        '/srv/www    ext4   ro  /dev/vda[/data/www]  252G   16G    80G   17%  ##........',
        '/home       btrfs      /dev/loop1[/@home]   512M   46M   391M   11%  ##........',
      ],
    ],
    'no read-only mount, no UUID, no label: no RO, UUID or LABEL column': [
      [subvolume], {},
      [
        'MOUNTED ON  TYPE   SOURCE              SIZE  USED  AVAIL  USE%  USAGE',
        '/home       btrfs  /dev/loop1[/@home]  512M   46M   391M   11%  ##........',
      ],
    ],
    'inodes in place of sizes; "-" for a filesystem without inodes and one not measured': [
      [disk, subvolume, hung], { inodes: true },
      [
        'MOUNTED ON  TYPE       SOURCE                INODES   IUSED     IFREE      IUSE%  UUID                                  LABEL',
        '/           ext4       /dev/vda            16777216  611543  16165673         4%  2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00  root',
        '/home       btrfs      /dev/loop1[/@home]         0       0         0          -',
        '/mnt/dead   fuse.hang  hang                       -       -         -  timed out',
      ],
    ],
    '--output: the columns named, in order, shown even when empty': [
      [share, bind], { output: ['ipcent', 'target', 'root', 'ro', 'remote', 'label', 'pcent', 'bar'] },
      [
        'IUSE%  MOUNTED ON  ROOT       RO  REMOTE              LABEL  USE%  USAGE',
        '    -  /srv/nfs    /              nfs://files/export            -  skipped',
        '   4%  /srv/www    /data/www  ro                              17%  ##........',
      ],
    ],
    '--output without a use% column: a failure has "-" figures only': [
      [hung], { output: ['target', 'itotal', 'size'] },
      ['MOUNTED ON  INODES  SIZE', '/mnt/dead        -     -'],
    ],
  };
  for (const [name, [records, options, lines]] of Object.entries(cases)) {
    assert.equal(formatTable(records, options), `${lines.join('\n')}\n`, name);
  }
});
