'use strict';
// The command's table formatting, on named cases. The expected sizes and
// percentages are what `df -h` and `df` printed for these byte counts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { humanSize, usePercent, formatTable } = require('../../lib/table');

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

const disk = {
  mountPoint: '/',
  fstype: 'ext4',
  mountFrom: '/dev/vda',
  size: 270553174016,
  used: 17029287936,
  available: 85715992576,
  uuid: '2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00',
  label: 'root',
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
  error: Object.assign(new Error('timed out'), { code: 'ETIMEDOUT' }),
};
const proc = { ...hung, mountPoint: '/proc', fstype: 'proc', mountFrom: 'proc', size: 0, used: 0, available: 0, error: undefined };
const nfs = { ...hung, mountPoint: '/srv/nfs', fstype: 'nfs4', mountFrom: 'files:/export', error: undefined, status: 'skipped network volume' };

test('the table: aligned columns, a usage bar, failures said in the row', () => {
  assert.equal(
    formatTable([disk, hung, proc, nfs]),
    [
      'MOUNTED ON  TYPE       SOURCE         SIZE  USED  AVAIL  USE%             UUID                                  LABEL',
      '/           ext4       /dev/vda       252G   16G    80G   17% ##........  2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00  root',
      '/mnt/dead   fuse.hang  hang              -     -      -  timed out',
      '/proc       proc       proc              0     0      0     -',
      '/srv/nfs    nfs4       files:/export     -     -      -  skipped',
      '',
    ].join('\n'),
  );
});

test('the table fits the terminal: long columns give way in order', () => {
  const long = {
    ...disk,
    mountPoint: '/var/lib/containers/storage/overlay/merged',
    mountFrom: '/dev/mapper/vg0-containers--storage',
    label: 'containers storage',
  };
  const natural = Math.max(...formatTable([long, disk]).split('\n').map((l) => [...l].length));
  const cases = {
    'no limit: everything whole': [Infinity, (out) => assert.match(out, /\/dev\/mapper\/vg0-containers--storage .* 2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00  containers storage$/m)],
    'source gives way first, keeping its end': [natural - 10, (out) => {
      assert.match(out, / …\/vg0-containers--storage /);
      assert.match(out, /^\/var\/lib\/containers\/storage\/overlay\/merged .* 2f6c1a2b-0d2e-4c1f-9a55-6b2c4d1e8f00  containers storage$/m);
    }],
    'then the UUID, keeping its start': [natural - 40, (out) => {
      assert.match(out, / …--storage .* 2f6c1a2b-0d2e-4c1f-9…  containers storage$/m);
    }],
    'then label and mount point, then columns are left out': [60, (out) => {
      assert.doesNotMatch(out, /UUID|LABEL|SOURCE/);
      assert.match(out, /^…\S*merged +ext4 /m);
    }],
  };
  for (const [name, [columns, check]] of Object.entries(cases)) {
    const out = formatTable([long, disk], { columns });
    for (const line of out.trimEnd().split('\n')) assert.ok([...line].length <= columns, `${name}: ${line}`);
    check(out);
  }
  // Cutting the UUID to its minimum is not enough at 70 columns: it goes,
  // and the other columns keep their whole text.
  assert.equal(
    formatTable([disk], { columns: 70 }),
    'MOUNTED ON  TYPE  SOURCE    SIZE  USED  AVAIL  USE%             LABEL\n' +
      '/           ext4  /dev/vda  252G   16G    80G   17% ##........  root\n',
  );
});

test('colour only when asked; text that could drive the terminal is escaped', () => {
  const escapes = /\x1b\[/;
  assert.doesNotMatch(formatTable([disk, hung]), escapes);
  const coloured = formatTable([disk, hung], { color: true });
  assert.match(coloured, /\x1b\[32m 17% ##\.{8}\x1b\[0m/);
  assert.match(coloured, /\x1b\[31mtimed out\x1b\[0m/);
  const evil = { ...disk, mountPoint: '/mnt/a\nb', label: 'x\x1b[2Jy' };
  const out = formatTable([evil]);
  assert.doesNotMatch(out, escapes);
  assert.match(out, /^\/mnt\/a\\x0ab .* x\\x1b\[2Jy$/m);
  assert.equal(out.split('\n').length, 3);
});

test('--bytes prints exact byte counts', () => {
  assert.match(formatTable([disk], { bytes: true }), /270553174016  17029287936  85715992576   17% /);
});
