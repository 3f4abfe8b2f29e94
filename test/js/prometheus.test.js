'use strict';
// The metrics against Prometheus's own programs: a real Prometheus scraping
// `zavolt --serve` beside node_exporter's filesystem collector in one
// namespace, and node_exporter's textfile collector reading `zavolt
// --metrics`; figures against df.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { needRoot, needLoopDevices, needTools, runScript, tempDir } = require('../helpers/system');
const { packageRoot } = require('../helpers/addon');

const scene = path.join(__dirname, '..', 'fixtures', 'metrics-scene.js');
const inOwnNamespaces = ['unshare', '--mount', '--pid', '--fork', '--mount-proc', '--propagation', 'private'];

function runScene(t, name) {
  const dir = tempDir(t, 'zavolt-scene-');
  const { status, stdout, stderr } = runScript(scene, [name, dir], { prefix: inOwnNamespaces, timeout: 60000 });
  assert.equal(status, 0, stderr);
  return JSON.parse(stdout);
}

test('Prometheus scrapes zavolt --serve beside node_exporter: the same series, df\'s figures', (t) => {
  if (!needRoot(t) || !needLoopDevices(t) ||
    !needTools(t, 'prometheus', 'prometheus-node-exporter', 'unshare', 'mkfs.ext4', 'df')) return;
  const report = runScene(t, 'prometheus');
  assert.deepEqual(report.up.map(({ metric }) => metric.job).sort(), ['node', 'textfile', 'zavolt']);
  assert.ok(report.up.every(({ value }) => value === 1), JSON.stringify(report.up));
  const of = (job, name, mountPoint) => {
    const found = report.series.filter(({ metric }) => metric.job === job && metric.__name__ === name &&
      metric.mountpoint === mountPoint);
    assert.equal(found.length, 1, `${job} ${name} ${mountPoint}`);
    return found[0].value;
  };
  for (const [kind, mountPoint] of Object.entries(report.volumes)) {
    const df = report.df[mountPoint];
    assert.equal(of('zavolt', 'node_filesystem_size_bytes', mountPoint), df.size, kind);
    assert.equal(of('zavolt', 'node_filesystem_avail_bytes', mountPoint), df.avail, kind);
    assert.equal(of('zavolt', 'node_filesystem_readonly', mountPoint), kind === 'ro' ? 1 : 0, kind);
    assert.equal(of('zavolt', 'node_filesystem_device_error', mountPoint), 0, kind);
  }

  // Series for series, node_exporter's names: the same mount points, types
  // and devices over the whole namespace, and equal figures on the quiet
  // filesystems of the test.
  const names = new Set(report.series.filter(({ metric }) => metric.job === 'node').map(({ metric }) => metric.__name__));
  const keyOf = ({ __name__, mountpoint, fstype, device }) => JSON.stringify([__name__, mountpoint, fstype, device]);
  const seriesOf = (job) => new Map(report.series.filter(({ metric }) => metric.job === job && names.has(metric.__name__))
    .map(({ metric, value }) => [keyOf(metric), { value, quiet: Object.values(report.volumes).includes(metric.mountpoint) }]));
  const zavolt = seriesOf('zavolt');
  const node = seriesOf('node');
  assert.ok(node.size >= 7 * 3);
  assert.deepEqual([...zavolt.keys()].sort(), [...node.keys()].sort());
  for (const [key, { value, quiet }] of node) if (quiet) assert.equal(zavolt.get(key).value, value, key);

  // The textfile collector took `zavolt --metrics` whole.
  assert.equal(report.textStatus, 0);
  const scrapeError = report.series.find(({ metric }) => metric.__name__ === 'node_textfile_scrape_error');
  assert.equal(scrapeError.value, 0);
  const fromText = seriesOf('textfile');
  for (const [key, { value, quiet }] of fromText) if (quiet) assert.equal(zavolt.get(key).value, value, key);
  assert.deepEqual([...fromText.keys()].sort(), [...zavolt.keys()].sort());

  // The exporter's other answers, and its end on SIGTERM.
  assert.match(report.page, /href="metrics"/);
  assert.deepEqual(report.statuses, { missing: 404, post: 405, head: 200 });
  assert.deepEqual(report.zavoltEnd, { code: 0, signal: null });
});

test('a container with the host at /host: --root lists the host\'s volumes, --task a namespace as findmnt does', (t) => {
  if (!needRoot(t) || !needLoopDevices(t) || !needTools(t, 'unshare', 'nsenter', 'pivot_root', 'findmnt', 'mkfs.ext4', 'df')) {
    return;
  }
  const report = runScene(t, 'container');
  const newRoot = path.join(path.dirname(report.volumes.ext4), 'newroot');
  assert.equal(report.root.status, 0, report.root.stderr);
  const byMountPoint = new Map(report.root.records.map((record) => [record.mountPoint, record]));
  // The host's own mount point names, every mount the host view reaches
  // (the container's new root is a mount of the host that /host does not
  // show: below /host its directory is that of the host's root filesystem).
  assert.deepEqual([...byMountPoint.keys()].sort(),
    report.outerTargets.filter((target) => target !== newRoot && !target.startsWith(`${newRoot}/`)));
  for (const [kind, mountPoint] of Object.entries(report.volumes)) {
    const record = byMountPoint.get(mountPoint);
    assert.equal(record.size, report.df[mountPoint].size, kind);
    assert.equal(record.available, report.df[mountPoint].avail, kind);
    assert.equal(record.isReadOnly, kind === 'ro', kind);
    assert.equal(record.error, undefined, kind);
  }
  assert.equal(byMountPoint.get(report.volumes.ext4).fstype, 'ext4');

  assert.equal(report.task.status, 0, report.task.stderr);
  assert.deepEqual(report.task.records.map((record) => record.mountPoint).sort(), report.taskTargets);
  const ext4 = report.task.records.find((record) => record.mountPoint === `/host${report.volumes.ext4}`);
  assert.equal(ext4.size, report.df[report.volumes.ext4].size);
  assert.equal(ext4.available, report.df[report.volumes.ext4].avail);
});

test('zavolt --serve on a port already in use: one line and status 1', async () => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  try {
    const { port } = taken.address();
    const { status, stderr } = runScript(path.join(packageRoot, 'bin', 'zavolt.js'), ['--serve', `127.0.0.1:${port}`],
      { timeout: 20000 });
    assert.equal(status, 1);
    assert.match(stderr, new RegExp(`^zavolt: cannot serve on 127\\.0\\.0\\.1:${port}: listen EADDRINUSE[^\\n]*\\n$`));
  } finally {
    taken.close();
  }
});
