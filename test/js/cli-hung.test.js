'use strict';
// The zavolt command on a FUSE mount that never answers: the row says
// "timed out", and the command has printed everything and exited at about
// its --timeout, while the server still holds the call; on one that
// answers, the row read apart has df's figures. Posing as a network
// filesystem, the mount is left out or shown as skipped under --local, and
// the server never hears from the command.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { packageRoot, addonPath } = require('../helpers/addon');
const { SKIPPED_NETWORK } = require('../../lib/record');

const bin = path.join(packageRoot, 'bin', 'zavolt.js');
const TIMEOUT_MS = 1000;

// Starts zavolt inside the hung mounts' namespace; `exited` resolves with
// { status, elapsed } once it has exited.
function start(hung, args) {
  const started = Date.now();
  const child = spawn(hung.prefix[0], [...hung.prefix.slice(1), process.execPath, bin, ...args], {
    env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (chunk) => (out.stdout += chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => (out.stderr += chunk));
  const exited = new Promise((resolve) => {
    child.once('exit', (status) => resolve({ status, elapsed: Date.now() - started }));
  });
  return { out, exited };
}

// Waits for a run to exit, 30 s at most.
const never = () => new Promise((resolve) => setTimeout(resolve, 30000, 'never').unref());
const race = (promise) => Promise.race([promise, never()]);

test('a hung mount shows as timed out, and zavolt is done at about its --timeout', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t);
  const timedOut = new RegExp(`^zavolt: ${hung.dir}: ETIMEDOUT: .*${TIMEOUT_MS} ms\\n$`, 'm');
  // A symbolic link onto the hung mount, on a local one: only the reader
  // may follow it.
  const { tempDir } = require('../helpers/system');
  const link = path.join(tempDir(t), 'link');
  fs.symlinkSync(hung.dir, link);
  const runs = {
    'the listing': start(hung, ['--timeout', String(TIMEOUT_MS)]),
    'a named path': start(hung, ['--timeout', String(TIMEOUT_MS), hung.dir, '/']),
    'a symbolic link onto it': start(hung, ['--timeout', String(TIMEOUT_MS), '/', `${link}/x`]),
    'JSON': start(hung, ['--json', '--timeout', String(TIMEOUT_MS), hung.dir]),
  };
  for (const [name, run] of Object.entries(runs)) {
    const exit = await race(run.exited);
    assert.notEqual(exit, 'never', `${name}: still running: ${JSON.stringify(run.out)}`);
    // Generous for a loaded machine or the sanitizer build; the hung call
    // itself lasts until the server ends, a minute after it started.
    assert.ok(exit.elapsed < TIMEOUT_MS + 15000, `${name}: took ${exit.elapsed} ms`);
    assert.equal(exit.status, 1, name);
    if (name === 'a symbolic link onto it') {
      assert.match(run.out.stderr, new RegExp(`^zavolt: ${link}/x: ETIMEDOUT: .*'${hung.dir}'.*${TIMEOUT_MS} ms\\n$`));
      assert.match(run.out.stdout, new RegExp(`^${hung.dir} +fuse\\.zavolthang .* timed out$`, 'm'));
      assert.match(run.out.stdout, /^\/ +\S+ .*\d+% /m, 'the other path, read in process');
      continue;
    }
    assert.match(run.out.stderr, timedOut, name);
    if (name === 'JSON') {
      const [record, ...rest] = JSON.parse(run.out.stdout);
      assert.deepEqual(rest, []);
      const { path: named, mountPoint, fstype, size, error } = record;
      assert.deepEqual([named, mountPoint, fstype, size], [hung.dir, hung.dir, 'fuse.zavolthang', null]);
      assert.deepEqual([error.name, error.code, error.path], ['Error', 'ETIMEDOUT', hung.dir]);
      continue;
    }
    const rows = run.out.stdout.split('\n');
    const row = rows.find((r) => r.startsWith(`${hung.dir} `)) || '';
    assert.match(row, / fuse\.zavolthang +zavolthang +- +- +- +- +timed out$/, name);
    assert.ok(rows.some((r) => /^\/ +\S+ .*\d+% /.test(r)), `${name}: the other rows print`);
  }
});

test('--local or -x leaves a hung network volume out, or shows it as skipped when named, and never touches it', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { fstype: 'fuse.sshfs', source: 'me@box:/srv' });
  // Had the command touched the mount, it would wait this long and fail
  // (exit status 1, the server's log showing the request).
  const LIMIT_MS = 20000;
  const limit = ['--timeout', String(LIMIT_MS)];
  const listed = (records) => records.map((r) => r.mountPoint);
  const runs = [
    {
      name: 'the listing',
      args: ['--local', ...limit],
      check: (rows) => assert.ok(!rows.some((r) => r.startsWith(`${hung.dir} `)), 'the network volume is left out'),
    },
    {
      name: 'the listing as JSON',
      args: ['--local', '--json', ...limit],
      check: (records) => assert.ok(!listed(records).includes(hung.dir), 'the network volume is left out'),
    },
    {
      name: 'the listing without its type (-x)',
      args: ['-x', 'fuse.sshfs', ...limit],
      check: (rows) => assert.ok(!rows.some((r) => r.startsWith(`${hung.dir} `)), 'the FUSE mount is left out'),
    },
    {
      name: 'a named path',
      args: ['--local', ...limit, `${hung.dir}/sub`, '/'],
      check(rows) {
        const row = rows.find((r) => r.startsWith(`${hung.dir} `)) || '';
        assert.match(row, / fuse\.sshfs +me@box:\/srv +- +- +- +- +skipped$/);
      },
    },
    {
      name: 'a named path as JSON',
      args: ['--local', '--json', ...limit, `${hung.dir}/sub`, '/'],
      check(records) {
        assert.deepEqual(listed(records), [hung.dir, '/']);
        const { path: named, fstype, mountFrom, size, status, remote, remoteHost, remoteShare, uri } = records[0];
        assert.deepEqual(
          { named, fstype, mountFrom, size, status, remote, remoteHost, remoteShare, uri },
          { named: `${hung.dir}/sub`, fstype: 'fuse.sshfs', mountFrom: 'me@box:/srv', size: null,
            status: SKIPPED_NETWORK, remote: true, remoteHost: 'box', remoteShare: '/srv', uri: 'sftp://me@box/srv' },
        );
      },
    },
  ];
  for (const run of runs) run.started = start(hung, run.args);
  for (const { name, args, started, check } of runs) {
    const exit = await race(started.exited);
    assert.notEqual(exit, 'never', `${name}: still running: ${JSON.stringify(started.out)}`);
    assert.deepEqual([exit.status, started.out.stderr], [0, ''], name);
    assert.ok(exit.elapsed < LIMIT_MS, `${name}: took ${exit.elapsed} ms`);
    if (args.includes('--json')) check(JSON.parse(started.out.stdout));
    else {
      const rows = started.out.stdout.split('\n');
      assert.ok(rows.some((r) => /^\/ +\S+ .*\d+% /.test(r)), `${name}: the other rows print`);
      check(rows);
    }
  }
  assert.deepEqual(hung.requests().map((r) => r.op), ['INIT'], 'the server saw only its INIT');
});

test('with a FUSE mount in the table the reader gets any number of paths, and write errors still count', async (t) => {
  if (!needFuse(t)) return;
  const { zavoltShell } = require('../helpers/private-mounts');
  const { tempDir } = require('../helpers/system');
  const hung = await hangMount(t);
  const dir = tempDir(t);
  const list = path.join(dir, 'paths');
  fs.writeFileSync(list, Array.from({ length: 100000 }, (_, i) => (i % 2 ? '/' : dir)).join('\n'));
  const shell = (line) => zavoltShell(line, { prefix: hung.prefix });
  // The report: 8000 paths that do not exist, in one run.
  const missing = shell(`seq -f '${dir}/p%g' 8000 | xargs "\${ZAVOLT[@]}" --timeout ${TIMEOUT_MS}`);
  assert.equal(missing.status, 123, 'xargs: zavolt exited 1');
  const lines = missing.stderr.trimEnd().split('\n');
  assert.equal(lines.length, 8000, lines.slice(0, 3).join('\n'));
  lines.forEach((line, i) => assert.match(line, new RegExp(`^zavolt: ${dir}/p${i + 1}: ENOENT: `)));
  const many = shell(`xargs -a '${list}' "\${ZAVOLT[@]}" --timeout ${TIMEOUT_MS} -o target`);
  assert.deepEqual([many.status, many.stderr], [0, '']);
  assert.ok(many.stdout.split(/^MOUNTED ON\n/m).length > 2, 'xargs ran zavolt more than once');
  const full = shell(`zavolt --timeout ${TIMEOUT_MS} --json / > /dev/full`);
  assert.deepEqual([full.status, full.stderr], [1, 'zavolt: write error: no space left on device\n']);
  assert.deepEqual(hung.requests().map((r) => r.op), ['INIT'], 'the server saw only its INIT');
});

test('a healthy FUSE mount in a listing: its row read apart, with the figures df gives, in mount-table order', async (t) => {
  if (!needFuse(t)) return;
  const answering = await hangMount(t, { answer: ['lookup', 'getattr', 'statfs', 'opendir', 'releasedir', 'access'] });
  const runs = {
    posix: start(answering, ['-P', '-t', answering.fstype]),
    df: (() => {
      const started = spawn(answering.prefix[0], [...answering.prefix.slice(1), 'df', '-P', '-t', answering.fstype]);
      let stdout = '';
      started.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
      return { out: { get stdout() { return stdout; } }, exited: new Promise((resolve) => started.once('close', resolve)) };
    })(),
    json: start(answering, ['--json', '--all']),
  };
  for (const [name, run] of Object.entries(runs)) assert.notEqual(await race(run.exited), 'never', name);
  assert.equal(runs.posix.out.stdout, runs.df.out.stdout);
  assert.match(runs.posix.out.stdout, new RegExp(`^zavolthang +\\d+ +\\d+ +\\d+ +\\d+% ${answering.dir}\\n`, 'm'));
  const records = JSON.parse(runs.json.out.stdout);
  const fuse = records.find((r) => r.mountPoint === answering.dir);
  assert.ok(fuse && fuse.size > 0 && fuse.error === undefined, JSON.stringify(fuse));
  // The server's namespace holds the host's mounts first, the FUSE mount
  // last: read apart, its row still comes last, after the others.
  const points = records.map((r) => r.mountPoint);
  assert.equal(points[points.length - 1], answering.dir, 'the FUSE mount, last in its table, is the last row');
  assert.ok(points.includes('/'));
});
