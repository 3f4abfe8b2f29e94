'use strict';
// Proves that a request leaves nothing behind: after a warm-up, many
// requests with and without a device lookup grow RSS and the JavaScript heap
// by less than a per-call leak would, and every descriptor opened is closed.
// The short form (CI) sends 100k requests of each kind, `--long` 1M.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needTools } = require('../helpers/system');
const { size, buildName, figure, runChild, deviceImage } = require('./support');

const MiB = 1024 * 1024;
// Generous, yet a leak of 84 bytes per call passes 8 MB in 100k calls (9
// bytes in 1M); noise (allocator arenas, code caches) stays well under it
// after the warm-up. Plain build only: ASan's quarantine holds freed memory.
const RSS_BOUND = 8 * MiB;
const HEAP_BOUND = 4 * MiB;

for (const withDevice of [false, true]) {
  test(`soak ${withDevice ? 'with' : 'without'} a device lookup: RSS and heap bounded, descriptors back to start`, (t) => {
    if (withDevice && !needTools(t, 'mkfs.ext4')) return;
    const count = size(100000, 1000000);
    const warmup = size(10000, 20000);
    const device = withDevice ? deviceImage(t) : '';
    const result = runChild('soak.js', [count, warmup, device], { timeout: 900000 });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stderr, '');
    const { before, after, wrong, seconds } = result.report;
    const rss = (after.rss - before.rss) / MiB;
    const heap = (after.heapUsed - before.heapUsed) / MiB;
    figure(
      t,
      `soak ${withDevice ? 'with device' : 'no device'} ${buildName({})}: ${count} requests after ${warmup} warm-up ` +
        `in ${seconds.toFixed(1)} s: RSS ${rss >= 0 ? '+' : ''}${rss.toFixed(2)} MB, heap ${heap >= 0 ? '+' : ''}${heap.toFixed(2)} MB, ` +
        `descriptors ${before.fds.length} before, ${after.fds.length} after, ${wrong} wrong answers`,
    );
    assert.equal(wrong, 0);
    assert.deepEqual(after.fds, before.fds);
    assert.ok(after.rss - before.rss < RSS_BOUND, `RSS grew by ${rss.toFixed(2)} MB`);
    assert.ok(after.heapUsed - before.heapUsed < HEAP_BOUND, `heap grew by ${heap.toFixed(2)} MB`);
  });
}
