'use strict';
// zavolt/prometheus: the gauges on a prom-client Registry the program passes
// in give the series of `zavolt --metrics`, one measurement per scrape, and
// nothing on prom-client's global registry.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { needRoot, needTools, tempDir } = require('../helpers/system');
const { inPrivateMounts } = require('../helpers/private-mounts');
const { parseMetrics } = require('../helpers/prometheus');
const { packageRoot } = require('../helpers/addon');

const program = `
const client = require(${JSON.stringify(require.resolve('prom-client'))});
const zavolt = require(process.env.ZAVOLT_PACKAGE);
const { registerVolumeMetrics } = require(${JSON.stringify(path.join(packageRoot, 'prometheus.js'))});
(async () => {
  const registry = new client.Registry();
  const registered = registerVolumeMetrics(registry, { timeoutMs: 2000 });
  zavolt.setDebugLogging(true);
  const first = await registry.metrics();
  zavolt.setDebugLogging(false);
  const second = await registry.metrics();
  const global = client.register.getMetricsAsArray().length;
  // A second registration on the same registry fails whole: the first stays.
  let twice = null;
  try {
    registerVolumeMetrics(registry);
  } catch (error) {
    twice = { message: error.message, metrics: registry.getMetricsAsArray().length };
  }
  registered.close();
  const after = await registry.metrics();
  process.stdout.write(JSON.stringify({ first, second, global, twice, after, contentType: registry.contentType }));
})();
`;

test('a prom-client Registry with the volume gauges gives the series of zavolt --metrics', (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare')) return;
  const dir = tempDir(t, 'zavolt-prom-client-');
  const [text, registry] = inPrivateMounts({
    setup: [['mount', '-t', 'tmpfs', '-o', 'size=4m', 'tmpfs', dir]],
    runs: [['zavolt', '--metrics'], [process.execPath, '-e', program]],
  });
  assert.equal(text.status, 0, text.stderr);
  assert.equal(registry.status, 0, registry.stderr);
  const report = JSON.parse(registry.stdout);
  const expected = parseMetrics(text.stdout);
  for (const scrape of [report.first, report.second]) {
    const got = parseMetrics(scrape);
    assert.deepEqual([...got.keys()].sort(), [...expected.keys()].sort());
    for (const [key, value] of got) if (key.includes(`mountpoint="${dir}"`)) assert.equal(value, expected.get(key), key);
  }
  assert.ok(expected.get(`node_filesystem_size_bytes{device="tmpfs",fstype="tmpfs",mountpoint="${dir}"}`) === 4 << 20);
  // One measurement of each mount for all the gauges of a scrape.
  const probes = registry.stderr.split('\n').filter((line) => line.includes(`[Probe] starting for ${dir} `));
  assert.equal(probes.length, 1, registry.stderr);
  assert.equal(report.global, 0);
  assert.match(report.twice.message, /already been registered/);
  assert.equal(report.twice.metrics, 11);
  assert.equal(report.after.trim(), '');
  assert.equal(report.contentType, 'text/plain; version=0.0.4; charset=utf-8');
});
