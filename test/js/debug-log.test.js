'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('../helpers/system');

const STAMP = String.raw`\[\d\d:\d\d:\d\d\.\d\d\d\]`;
const load = 'const z = require(process.env.ZAVOLT_PACKAGE);';
const lines = (stderr) => stderr.split('\n').filter(Boolean);

test('switch and prefix reject bad arguments and keep their state', () => {
  const { status, stdout, stderr } = runNode(`${load}
    const thrown = [];
    const attempt = (fn, ...args) => { try { fn(...args); thrown.push('none'); } catch (e) { thrown.push(e.constructor.name + ': ' + e.message); } };
    attempt(z.setDebugLogging); attempt(z.setDebugLogging, 1); attempt(z.setDebugLogging, 'true');
    attempt(z.setDebugLogging, null); attempt(z.setDebugLogging, undefined);
    attempt(z.setDebugPrefix); attempt(z.setDebugPrefix, 5); attempt(z.setDebugPrefix, new String('x'));
    attempt(z.setDebugPrefix, null);
    console.log(JSON.stringify([thrown, z.setDebugLogging(false), z.setDebugPrefix('p')]));
    z.getVolumeMetadata({ mountPoint: '/' });`);
  assert.equal(status, 0, stderr);
  const [thrown, ...returned] = JSON.parse(stdout);
  assert.deepEqual(thrown, [
    ...Array(5).fill('TypeError: Boolean argument expected'),
    ...Array(4).fill('TypeError: String argument expected'),
  ]);
  assert.deepEqual(returned, [null, null]); // undefined becomes null in JSON
  assert.equal(stderr, '', 'tracing stays off after rejected calls');
});

test('trace lines carry the local time, the prefix and the message', () => {
  const { status, stderr } = runNode(`${load}
    (async () => {
      await z.getVolumeMetadata({ mountPoint: '/' });          // off: nothing
      z.setDebugLogging(true);
      await z.getVolumeMetadata({ mountPoint: '/' });          // empty prefix
      z.setDebugPrefix('abc %d %s');
      await z.getVolumeMetadata({ mountPoint: '/tmp/' });      // literal percent signs
      z.setDebugLogging(false);
      z.setDebugPrefix('kept');
      await z.getVolumeMetadata({ mountPoint: '/' });          // off again
      z.setDebugLogging(true);
      await z.getVolumeMetadata({ mountPoint: '/' });          // prefix kept
      z.setDebugPrefix('');
      await z.getVolumeMetadata({ mountPoint: '/' });          // prefix removed
    })();`, { env: { TZ: 'Etc/GMT-5' } });
  assert.equal(status, 0, stderr);
  const all = lines(stderr);
  const starts = all.filter((l) => l.includes('[LinuxMetadataWorker] starting statvfs for'));
  assert.equal(starts.length, 4, stderr);
  assert.match(starts[0], new RegExp(`^${STAMP}  \\[LinuxMetadataWorker\\] starting statvfs for /$`));
  assert.match(starts[1], new RegExp(`^${STAMP} abc %d %s \\[LinuxMetadataWorker\\] starting statvfs for /tmp/$`));
  assert.match(starts[2], new RegExp(`^${STAMP} kept \\[LinuxMetadataWorker\\] starting statvfs for /$`));
  assert.match(starts[3], new RegExp(`^${STAMP}  \\[LinuxMetadataWorker\\] starting statvfs for /$`));
  for (const line of all) assert.match(line, new RegExp(`^${STAMP} (|abc %d %s|kept) \\[\\w+\\] `));

  // TZ is UTC+5 in the child: the stamp shows local, not UTC, hours.
  const hour = Number(starts[0].slice(1, 3));
  const utc = new Date().getUTCHours();
  assert.ok([(utc + 5) % 24, (utc + 4) % 24].includes(hour), `hour ${hour} for UTC ${utc}`);
});

// glibc writes an unbuffered stream in 8 KiB chunks, so a long prefix is
// where lines from different pool threads would tear.
const prefixes = [
  { name: 'a 300-byte prefix', prefix: 'p'.repeat(300), requests: 200 },
  { name: 'a 64 KiB prefix', prefix: 'p'.repeat(64 * 1024), requests: 60 },
];
for (const { name, prefix, requests } of prefixes) {
  test(`concurrent requests write whole lines with ${name}, and the switch is shared by every environment`, () => {
    const { status, stderr } = runNode(`${load}
      const { Worker } = require('node:worker_threads');
      z.setDebugLogging(true);
      z.setDebugPrefix('p'.repeat(${prefix.length}));
      const w = new Worker('const z = require(process.env.ZAVOLT_PACKAGE); ' +
        'Promise.all(Array.from({ length: ${requests} }, () => z.getVolumeMetadata({ mountPoint: "/proc/" })));', { eval: true });
      Promise.all(Array.from({ length: ${requests} }, () => z.getVolumeMetadata({ mountPoint: '/' })));`,
    { env: { UV_THREADPOOL_SIZE: '8' } });
    assert.equal(status, 0, stderr.slice(0, 2000));
    const all = lines(stderr);
    const whole = new RegExp(`^${STAMP} (p*) \\[(LinuxMetadataWorker|ValidateAndCanonicalizePath)\\] [^\\[]*$`);
    const torn = all.filter((line) => whole.exec(line)?.[1].length !== prefix.length);
    assert.equal(torn.length, 0, `${torn.length} of ${all.length} lines torn, first: ${torn[0]?.slice(0, 300)}`);
    const fromWorker = all.filter((l) => l.endsWith('starting statvfs for /proc/')).length;
    const fromMain = all.filter((l) => l.endsWith('starting statvfs for /')).length;
    assert.deepEqual([fromMain, fromWorker], [requests, requests]);
  });
}
