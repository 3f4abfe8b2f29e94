'use strict';
// The metrics text from given volumes: node_exporter's series and defaults,
// what a volume that failed shows, escaping; checked by promtool, the
// Prometheus distribution's own checker of the format.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { formatMetrics, formatFamilies, metricFamilies, reportedByDefault, errorReason } = require('../../lib/metrics/format');
const { need } = require('../helpers/system');

const mount = (over) => ({ source: '/dev/vdb1', fstype: 'ext4', mountPoint: '/data', major: 254, minor: 17, root: '/', ...over });
const record = (over) => ({
  size: 1000, used: 300, available: 600, inodes: 50, inodesFree: 40, isReadOnly: false, uuid: 'u-1', label: 'data', ...over,
});
const timeout = Object.assign(new Error('no answer'), { code: 'ETIMEDOUT' });

test('node_exporter default exclusions: mount points and filesystem types', () => {
  const cases = [
    ['/', 'ext4', true],
    ['/home', 'xfs', true],
    ['/dev', 'devtmpfs', false],
    ['/dev/shm', 'tmpfs', false],
    ['/device', 'ext4', true],
    ['/proc/sys/fs/binfmt_misc', 'binfmt_misc', false],
    ['/sys/fs/cgroup', 'cgroup2', false],
    ['/run', 'tmpfs', true],
    ['/run/credentials', 'tmpfs', true],
    ['/run/credentials/getty.service', 'ramfs', false],
    ['/var/lib/docker', 'ext4', true],
    ['/var/lib/docker/overlay2/abc/merged', 'ext4', false],
    ['/var/lib/containers/storage/overlay', 'xfs', false],
    ['/mnt/cd', 'iso9660', false],
    ['/snap/core/1', 'squashfs', false],
    ['/srv', 'overlay', false],
    ['/srv', 'cgroup', false],
    ['/srv', 'fuse.sshfs', true],
    ['/srv', 'nfs4', true],
    ['/srv', 'procfs2', true],
  ];
  for (const [mountPoint, fstype, reported] of cases) {
    assert.equal(reportedByDefault({ mountPoint, fstype }), reported, `${mountPoint} ${fstype}`);
  }
});

test('device_error reasons stay the same from scrape to scrape', () => {
  assert.equal(errorReason(undefined), '');
  assert.equal(errorReason(timeout), 'timeout');
  assert.equal(errorReason(Object.assign(new Error('x'), { code: 'EACCES' })), 'EACCES');
  assert.equal(errorReason(new Error('x')), 'error');
});

test('series of measured and failed volumes, as node_exporter names and labels them', () => {
  const volumes = [
    { mount: mount(), record: record() },
    { mount: mount({ source: 'fuse', fstype: 'fuse.sshfs', mountPoint: '/net/a', major: 0, minor: 50 }),
      record: record({ size: null, used: null, available: null, inodes: null, inodesFree: null, uuid: null, label: null,
        isReadOnly: true, error: timeout }) },
    { mount: mount({ source: 'tmpfs', fstype: 'tmpfs', mountPoint: '/a "b"\\c\nd', major: 0, minor: 30, root: '/x' }),
      record: record({ uuid: null, label: null, subvolumeUuid: 's-1' }) },
  ];
  const text = formatMetrics(volumes, { durationSeconds: 0.25 });
  // The families prom-client is given make the same text.
  assert.equal(formatFamilies(metricFamilies(volumes, { durationSeconds: 0.25 })), text);
  const lines = text.split('\n');
  const series = (name) => lines.filter((line) => line.startsWith(`${name}{`) || line.startsWith(`${name} `));
  const data = 'device="/dev/vdb1",device_error="",fstype="ext4",mountpoint="/data"';
  const hung = 'device="fuse",device_error="timeout",fstype="fuse.sshfs",mountpoint="/net/a"';
  const odd = 'device="tmpfs",device_error="",fstype="tmpfs",mountpoint="/a \\"b\\"\\\\c\\nd"';
  assert.deepEqual(series('node_filesystem_size_bytes'), [
    `node_filesystem_size_bytes{${data}} 1000`, `node_filesystem_size_bytes{${odd}} 1000`,
  ]);
  assert.deepEqual(series('node_filesystem_free_bytes'), [
    `node_filesystem_free_bytes{${data}} 700`, `node_filesystem_free_bytes{${odd}} 700`,
  ]);
  assert.deepEqual(series('node_filesystem_avail_bytes')[0], `node_filesystem_avail_bytes{${data}} 600`);
  assert.deepEqual(series('node_filesystem_files')[0], `node_filesystem_files{${data}} 50`);
  assert.deepEqual(series('node_filesystem_files_free')[0], `node_filesystem_files_free{${data}} 40`);
  // The hung volume: an error and its read-only state, no figures.
  assert.deepEqual(series('node_filesystem_device_error'), [
    `node_filesystem_device_error{${data}} 0`, `node_filesystem_device_error{${hung}} 1`,
    `node_filesystem_device_error{${odd}} 0`,
  ]);
  assert.deepEqual(series('node_filesystem_readonly'), [
    `node_filesystem_readonly{${data}} 0`, `node_filesystem_readonly{${hung}} 1`, `node_filesystem_readonly{${odd}} 0`,
  ]);
  assert.ok(!text.includes(`_bytes{${hung}}`) && !text.includes(`_files{${hung}}`));
  assert.deepEqual(series('node_filesystem_mount_info'), [
    'node_filesystem_mount_info{device="/dev/vdb1",major="254",minor="17",mountpoint="/data"} 1',
    'node_filesystem_mount_info{device="fuse",major="0",minor="50",mountpoint="/net/a"} 1',
    'node_filesystem_mount_info{device="tmpfs",major="0",minor="30",mountpoint="/a \\"b\\"\\\\c\\nd"} 1',
  ]);
  assert.deepEqual(series('zavolt_filesystem_info')[0],
    'zavolt_filesystem_info{device="/dev/vdb1",fstype="ext4",label="data",mountpoint="/data",root="/",' +
    'subvolume_uuid="",uuid="u-1"} 1');
  assert.deepEqual(series('zavolt_filesystem_timed_out'), [
    'zavolt_filesystem_timed_out{device="/dev/vdb1",fstype="ext4",mountpoint="/data"} 0',
    'zavolt_filesystem_timed_out{device="fuse",fstype="fuse.sshfs",mountpoint="/net/a"} 1',
    'zavolt_filesystem_timed_out{device="tmpfs",fstype="tmpfs",mountpoint="/a \\"b\\"\\\\c\\nd"} 0',
  ]);
  assert.deepEqual(series('zavolt_collection_duration_seconds'), ['zavolt_collection_duration_seconds 0.25']);
  // Every family announced once, node_exporter's help texts and types.
  assert.ok(text.includes('# HELP node_filesystem_avail_bytes Filesystem space available to non-root users in bytes.\n' +
    '# TYPE node_filesystem_avail_bytes gauge\n'));
  assert.ok(text.includes('# HELP node_filesystem_device_error Whether an error occurred while getting statistics ' +
    'for the given device.\n'));
  assert.equal(lines.filter((line) => line.startsWith('# TYPE')).length, 11);
});

test('promtool takes the text as it is', (t) => {
  const found = spawnSync('promtool', ['--version']);
  if (!need(t, !found.error, 'needs promtool (Debian package prometheus)')) return;
  const text = formatMetrics([
    { mount: mount(), record: record() },
    { mount: mount({ mountPoint: '/b' }), record: record({ size: null, error: timeout }) },
  ], { durationSeconds: 0.001 });
  const checked = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' });
  // promtool's lint asks counters for _total and units in names, which
  // node_exporter's own names meet; any complaint is a fault of the text.
  assert.equal(checked.status, 0, checked.stdout + checked.stderr);
});

test('which mounts a collection measures: node_exporter\'s by default, then -t, -x, -l and --all', () => {
  const { selectMounts } = require('../../lib/metrics/collector');
  const table = {
    mounts: [
      { mountPoint: '/', fstype: 'ext4' },
      { mountPoint: '/proc', fstype: 'proc' },
      { mountPoint: '/dev/shm', fstype: 'tmpfs' },
      { mountPoint: '/srv/iso', fstype: 'iso9660' },
      { mountPoint: '/net/share', fstype: 'nfs4' },
      { mountPoint: '/tmp', fstype: 'tmpfs' },
      { mountPoint: '/tmp', fstype: 'tmpfs', covered: true },
    ],
  };
  table.visible = table.mounts.map((mount) => !mount.covered);
  const options = (over) => ({ all: false, types: [], excludeTypes: [], skipNetworkVolumes: false, ...over });
  const cases = [
    ['defaults', {}, ['/', '/net/share', '/tmp']],
    ['--all', { all: true }, ['/', '/proc', '/dev/shm', '/srv/iso', '/net/share', '/tmp']],
    ['-t names a type the defaults leave out', { types: ['iso9660', 'ext4'] }, ['/', '/srv/iso']],
    ['-t tmpfs keeps /dev/shm too', { types: ['tmpfs'] }, ['/dev/shm', '/tmp']],
    ['-x', { excludeTypes: ['tmpfs'] }, ['/', '/net/share']],
    ['-l', { skipNetworkVolumes: true }, ['/', '/tmp']],
  ];
  for (const [name, over, expected] of cases) {
    assert.deepEqual(selectMounts(table, options(over)).map((mount) => mount.mountPoint), expected, name);
  }
});
