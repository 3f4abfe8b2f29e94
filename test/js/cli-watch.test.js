'use strict';
// zavolt --watch as a log, in a private mount namespace: a header first,
// then a line per change of the volume holding the PATH only (a mount that
// comes to cover it, its remount, its unmount; not a mount elsewhere), each
// starting with its time and findmnt --poll's action, the columns -o asks
// for at widths that stay; with --json an ISO time. What it cannot honour
// is refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { needRoot, needTools, tempDir } = require('../helpers/system');
const { packageRoot } = require('../helpers/addon');

// The command itself in the background (not through a shell function, whose
// subshell would take the signal meant for it).
const zavolt = `"${process.execPath}" "${path.join(packageRoot, 'bin', 'zavolt.js')}"`;
const { inPrivateMounts } = require('../helpers/private-mounts');

const TIME = /^\d\d:\d\d:\d\d\.\d{3} {2}/;

test('--watch -o target,avail -t tmpfs PATH: a header, then only the changes of the volume holding PATH', (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'findmnt')) return;
  const dir = tempDir(t);
  const [watched, elsewhere] = [path.join(dir, 'watched'), path.join(dir, 'elsewhere')];
  // Each watcher is started, and the changes made, once its header (or, for
  // --json, a moment) shows it is watching.
  const script = `
    set -e
    mkdir -p "${watched}" "${elsewhere}"
    ${zavolt} --watch -o target,avail -t tmpfs "${watched}" > "${dir}/log" &
    table=$!
    ${zavolt} --watch --json -t tmpfs "${watched}" > "${dir}/json" &
    json=$!
    for i in $(seq 200); do [ -s "${dir}/log" ] && break; sleep 0.05; done
    # The JSON one prints nothing until a change: it watches once it holds
    # the kernel's mount events (where it cannot, the moment below).
    for i in $(seq 200); do ls -l /proc/$json/fd 2>/dev/null | grep -qF 'anon_inode:[fanotify]' && break; sleep 0.05; done
    sleep 0.5
    step() { "$@"; sleep 0.3; }
    step mount -t tmpfs -o size=1m tmpfs "${watched}"
    step mount -o remount,size=2m "${watched}"
    step mount -t tmpfs -o size=3m tmpfs "${elsewhere}"
    step umount "${elsewhere}"
    step umount "${watched}"
    kill -INT $table $json
    (sleep 10; kill -9 $table $json 2>/dev/null) &
    wait $table; echo "table $?"
    wait $json; echo "json $?"
    cat "${dir}/log"
    echo ---
    cat "${dir}/json"`;
  const [run, sorted] = inPrivateMounts({ runs: [['sh', script], ['zavolt', '--watch', '--sort=size']] });
  assert.equal(run.status, 0, run.stderr);
  const [statuses, json] = run.stdout.split('\n---\n');
  const [tableStatus, jsonStatus, header, ...lines] = statuses.trimEnd().split('\n');
  assert.deepEqual([tableStatus, jsonStatus], ['table 0', 'json 0'], 'SIGINT ends it with status 0');
  assert.match(header, /^TIME +ACTION +MOUNTED ON +AVAIL$/);
  assert.deepEqual(lines.map((line) => line.replace(TIME, '').split(/ +/)), [
    ['mount', watched, '1.0M'],
    ['remount', watched, '2.0M'],
    ['unmount', watched, '-'],
  ], statuses);
  for (const line of lines) {
    assert.match(line, TIME);
    assert.equal(line.length, header.length, `the columns keep their widths:\n${statuses}`);
  }
  const changes = json.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(changes.map((c) => [c.type, c.volume.mountPoint]), [
    ['mount', watched], ['remount', watched], ['unmount', watched],
  ]);
  for (const change of changes) assert.equal(new Date(change.time).toISOString(), change.time);
  assert.deepEqual([sorted.status, sorted.stdout], [2, '']);
  assert.match(sorted.stderr, /--watch .* cannot be given with --sort; try 'zavolt --help'\n$/);
});

test('the log line: the time, the action, steady widths; a covered mount says so, colour only for a failure', () => {
  const { WatchLog } = require('../../lib/cli/watch-log');
  const { unitsFor } = require('../../lib/cli/sizes');
  const log = new WatchLog({
    keys: ['target', 'avail', 'pcent', 'bar'], units: unitsFor([]), color: true, start: [{ mountPoint: '/mnt/abc' }],
  });
  const at = new Date(2026, 0, 2, 3, 4, 5, 67);
  const volume = { mountPoint: '/mnt/abc', size: 100, used: 95, available: 5, status: '' };
  const timedOut = Object.assign(new Error('x'), { code: 'ETIMEDOUT' });
  const lines = [
    log.header(),
    log.line({ type: 'mount', volume }, at),
    log.line({ type: 'mount', volume: { ...volume, size: null, used: null, available: null } }, at),
    log.line({ type: 'remount', volume: { ...volume, size: null, error: timedOut } }, at),
    log.line({ type: 'move', volume: { ...volume, mountPoint: '/b' }, previous: volume }, at),
    log.line({ type: 'unmount', volume: { ...volume, size: null, used: null, available: null } }, at),
  ].join('');
  assert.equal(lines, [
    'TIME          ACTION   MOUNTED ON  AVAIL  USE%  USAGE',
    '03:04:05.067  mount    /mnt/abc        5   95%  ##########',
    '03:04:05.067  mount    /mnt/abc        -     -  covered',
    '03:04:05.067  remount  /mnt/abc        -     -  \x1b[31mtimed out\x1b[0m',
    '03:04:05.067  move     /mnt/abc → /b      5   95%  ##########',
    '03:04:05.067  unmount  /mnt/abc           -     -',
    '',
  ].join('\n'));
});
