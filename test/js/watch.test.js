'use strict';
// watchVolumes against real mounts in a private mount namespace: a child
// (test/fixtures/watch-child.js) watches and prints each change as a JSON
// line, and runs the test's mount commands in its namespace. Every
// expectation comes from the test's own mount actions. A scenario waits for
// the events it expects, then ends with a sentinel mount: once its event is
// there, any event too many would have come, so the events are compared
// exactly, with no waiting for quiet.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { needRoot, needTools, runNode, tempDir, defer } = require('../helpers/system');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { addonPath, packageRoot } = require('../helpers/addon');

const child = path.join(__dirname, '..', 'fixtures', 'watch-child.js');
const HANG_GUARD_MS = 30000;
const MOUNTER = path.join(__dirname, '..', 'fixtures', 'watch-mounter.py'); // mount(2) from a loop // a scenario that stalls fails instead of hanging the run

// Starts the watching child, for the mounts under `within`; `prefix` runs it in a namespace (a private one
// of its own by default).
function startWatcher(t, within, { options = {}, prefix = ['unshare', '-m', '--propagation', 'private'], env = {} } = {}) {
  const proc = spawn(prefix[0], [...prefix.slice(1), process.execPath, child, JSON.stringify(options)], {
    env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath, ZAVOLT_PACKAGE: packageRoot, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  defer(t, () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  const lines = [];
  const waiters = new Set();
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    lines.push(JSON.parse(line));
    for (const waiter of waiters) waiter();
  });
  exited.then(() => {
    for (const waiter of waiters) waiter();
  });
  // Changes of the test's own mounts, under `within`: removing another
  // test's mount point elsewhere detaches its copy here too, which is a
  // real unmount, but not one of this test's.
  const mine = (record) => record && record.mountPoint.startsWith(`${within}/`);
  const changes = () => lines.filter((line) => line.type && (mine(line.volume) || mine(line.previous)));
  // Resolves once `predicate(lines)` holds.
  const until = (predicate, what) => new Promise((resolve, reject) => {
    const guard = setTimeout(() => {
      waiters.delete(check);
      reject(new Error(`no ${what} after ${HANG_GUARD_MS} ms; lines: ${JSON.stringify(lines)}; stderr: ${stderr}`));
    }, HANG_GUARD_MS);
    function check() {
      if (predicate(lines)) {
        clearTimeout(guard);
        waiters.delete(check);
        resolve();
      } else if (proc.exitCode !== null || proc.signalCode !== null) {
        clearTimeout(guard);
        waiters.delete(check);
        reject(new Error(`child ended before ${what}; lines: ${JSON.stringify(lines)}; stderr: ${stderr}`));
      }
    }
    waiters.add(check);
    check();
  });
  let nextId = 1;
  const sh = async (command) => {
    const id = nextId++;
    proc.stdin.write(`${JSON.stringify({ id, sh: command })}\n`);
    await until((all) => all.some((line) => line.ran === id), `end of '${command}'`);
    const ran = lines.find((line) => line.ran === id);
    assert.equal(ran.status, 0, `'${command}' failed: ${ran.stderr}`);
  };
  return {
    lines, changes, until, sh, exited,
    // The child ends by itself once its watcher is closed.
    ended: () => until(() => proc.exitCode === 0, 'exit 0 after close()').catch((e) => {
      if (proc.exitCode !== 0) throw e;
    }),
    ready: () => until((all) => all.some((line) => line.ready), 'ready line'),
    close: () => proc.stdin.write(`${JSON.stringify({ close: true })}\n`),
  };
}

const event = (type, mountPoint, fields = {}, previous) => ({ type, mountPoint, ...fields, ...(previous ? { previous } : {}) });

// The parts of a printed change that an expectation names.
function picked(change, expected) {
  const out = { type: change.type, mountPoint: change.volume.mountPoint };
  for (const key of Object.keys(expected)) {
    if (key === 'type' || key === 'mountPoint') continue;
    if (key === 'previous') {
      out.previous = change.previous && Object.fromEntries(
        Object.keys(expected.previous).map((k) => [k, change.previous[k]]));
    } else out[key] = change.volume[key];
  }
  if (!('previous' in expected) && change.previous !== undefined) out.previous = change.previous;
  return out;
}

// Unmounts the tmpfs on argv[1] and mounts a new one there, with nothing in
// between but the two system calls: one reading of the table most likely
// shows the new mount only, with the old one's id and the same line.
const SWAP = [
  'import ctypes, sys',
  'libc = ctypes.CDLL(None, use_errno=True)',
  'd = sys.argv[1].encode()',
  'if libc.umount2(d, 0) or libc.mount(b"zv-same", d, b"tmpfs", 0, None): sys.exit(ctypes.get_errno())',
].join('\n');

// Each scenario: steps run in turn, each a shell command and the events it
// must give; `dirs` are fresh directories a, b, c.
const scenarios = [
  {
    name: 'tmpfs mount and unmount',
    steps: ({ a }) => [
      [`mount -t tmpfs zv-one ${a}`, [event('mount', a, { fstype: 'tmpfs', mountFrom: 'zv-one', measured: true })]],
      [`umount ${a}`, [event('unmount', a, { fstype: 'tmpfs', mountFrom: 'zv-one', measured: false })]],
    ],
  },
  {
    name: 'bind mount of a mount: a mount of its own',
    steps: ({ a, b }) => [
      [`mount -t tmpfs zv-bind ${a}`, [event('mount', a, { mountFrom: 'zv-bind' })]],
      [`mount --bind ${a} ${b}`, [event('mount', b, { fstype: 'tmpfs', mountFrom: 'zv-bind', measured: true })]],
      [`umount ${b}`, [event('unmount', b, { mountFrom: 'zv-bind' })]],
      [`umount ${a}`, [event('unmount', a, { mountFrom: 'zv-bind' })]],
    ],
  },
  {
    name: 'remount read-only: isReadOnly flips, previous holds the old record',
    steps: ({ a }) => [
      [`mount -t tmpfs zv-ro ${a}`, [event('mount', a, { isReadOnly: false })]],
      [`mount -o remount,ro ${a}`, [event('remount', a, { isReadOnly: true, measured: true },
        { mountPoint: a, isReadOnly: false, measured: true })]],
      [`umount ${a}`, [event('unmount', a, { isReadOnly: true, measured: false })]],
    ],
  },
  {
    name: 'mount --move: the same mount at a new mount point',
    steps: ({ a, b }) => [
      [`mount -t tmpfs zv-move ${a}`, [event('mount', a, { mountFrom: 'zv-move' })]],
      [`mount --move ${a} ${b}`, [event('move', b, { mountFrom: 'zv-move', measured: true },
        { mountPoint: a, mountFrom: 'zv-move' })]],
      [`umount ${b}`, [event('unmount', b, { mountFrom: 'zv-move' })]],
    ],
  },
  {
    name: 'a mount stacked on another one\'s mount point and its unmount: the lower one stays',
    steps: ({ a }) => [
      [`mount -t tmpfs zv-lower ${a}`, [event('mount', a, { mountFrom: 'zv-lower' })]],
      [`mount -t tmpfs zv-upper ${a}`, [event('mount', a, { mountFrom: 'zv-upper', measured: true })]],
      [`umount ${a}`, [event('unmount', a, { mountFrom: 'zv-upper' })]],
      [`umount ${a}`, [event('unmount', a, { mountFrom: 'zv-lower' })]],
    ],
  },
  {
    name: 'unmount and a new mount on the same directory in one burst (the kernel reuses the id)',
    steps: ({ a }) => [
      [`mount -t tmpfs zv-same ${a}`, [event('mount', a, { mountFrom: 'zv-same' })]],
      [`umount ${a} && mount -t tmpfs zv-same ${a}`, [
        event('unmount', a, { mountFrom: 'zv-same' }),
        event('mount', a, { mountFrom: 'zv-same', measured: true }),
      ]],
      [`umount ${a}`, [event('unmount', a, { mountFrom: 'zv-same' })]],
    ],
  },
  {
    name: 'unmount and a new mount on the same directory from one process, microseconds apart',
    tools: ['python3'],
    // The table alone shows the two as one line when no reading falls
    // between them (as the README says of that path).
    paths: ['fanotify', 'listmount'],
    steps: ({ a }) => [
      [`mount -t tmpfs zv-same ${a}`, [event('mount', a, { mountFrom: 'zv-same' })]],
      [`python3 -c '${SWAP}' ${a}`, [
        event('unmount', a, { mountFrom: 'zv-same' }),
        event('mount', a, { mountFrom: 'zv-same', measured: true }),
      ]],
      [`umount ${a}`, [event('unmount', a, { mountFrom: 'zv-same' })]],
    ],
  },
  {
    name: 'a burst of 200 mounts, then of 200 unmounts: each once, in order',
    steps: ({ c }) => {
      const n = 200;
      const dirs = Array.from({ length: n }, (_, i) => path.join(c, String(i + 1)));
      const mounted = dirs.map((dir, i) => event('mount', dir, { mountFrom: `zv-b${i + 1}` }));
      const unmounted = dirs.map((dir, i) => event('unmount', dir, { mountFrom: `zv-b${i + 1}` }));
      return [
        [`cd ${c} && for i in $(seq ${n}); do mkdir $i && mount -t tmpfs zv-b$i $i || exit 1; done`, mounted],
        [`cd ${c} && for i in $(seq ${n}); do umount $i || exit 1; done`, unmounted],
      ];
    },
  },
];

// The ways the watch learns a change (src/mounts/mount_watch.h), each forced
// in turn by its test switch; this kernel (6.15 or later, run as root) has
// them all.
const WATCH_PATHS = ['fanotify', 'listmount', 'table'];

// The ready line's path: the one forced.
async function readyOn(watcher, watchPath) {
  await watcher.ready();
  assert.equal(watcher.lines.find((line) => line.ready).path, watchPath);
}

for (const scenario of scenarios) {
  test(`watchVolumes: ${scenario.name}`, async (t) => {
    if (!needRoot(t) || !needTools(t, 'unshare', 'mount', 'umount', ...(scenario.tools || []))) return;
    for (const watchPath of scenario.paths || WATCH_PATHS) await t.test(watchPath, (t) => runScenario(t, scenario, watchPath));
  });
}

async function runScenario(t, scenario, watchPath) {
  {
    const root = tempDir(t, 'zavolt-watch-');
    const dirs = Object.fromEntries(['a', 'b', 'c', 'sentinel'].map((name) => [name, path.join(root, name)]));
    for (const dir of Object.values(dirs)) fs.mkdirSync(dir);
    const watcher = startWatcher(t, root, { env: { ZAVOLT_TEST_HOOKS: '1', ZAVOLT_WATCH_PATH: watchPath } });
    await readyOn(watcher, watchPath);
    const expected = [];
    for (const [command, events] of scenario.steps(dirs)) {
      expected.push(...events);
      await watcher.sh(command);
      await watcher.until(() => watcher.changes().length >= expected.length, `${expected.length} events`);
    }
    await watcher.sh(`mount -t tmpfs zv-sentinel ${dirs.sentinel}`);
    await watcher.until(() => watcher.changes().some((c) => c.volume.mountPoint === dirs.sentinel), 'the sentinel');
    const changes = watcher.changes();
    const sentinel = changes.pop();
    assert.deepEqual(picked(sentinel, { type: 'mount' }), { type: 'mount', mountPoint: dirs.sentinel });
    assert.equal(changes.length, expected.length, JSON.stringify(changes.slice(expected.length)));
    assertInOrder(changes, expected);
    watcher.close();
    await watcher.ended();
  }
}

// Every expected event once; those of one mount point in the order expected
// (the events of different mount points go as their records are ready).
function assertInOrder(changes, expected) {
  const byPoint = (list, pick) => {
    const points = new Map();
    for (const item of list) {
      const point = item.mountPoint ?? item.volume.mountPoint;
      if (!points.has(point)) points.set(point, []);
      points.get(point).push(pick(item));
    }
    return points;
  };
  const wanted = byPoint(expected, (e) => e);
  const got = byPoint(changes, (c) => c);
  assert.deepEqual([...got.keys()].sort(), [...wanted.keys()].sort(), 'the mount points that had events');
  for (const [point, events] of wanted) {
    const seen = got.get(point);
    assert.equal(seen.length, events.length, `${point}: ${JSON.stringify(seen)}`);
    events.forEach((e, i) => assert.deepEqual(picked(seen[i], e), e, `${point}: event ${i + 1}`));
  }
}

test('watchVolumes: a hung FUSE mount appearing gets its event with the timeout error; a later mount is not held back', async (t) => {
  if (!needFuse(t)) return;
  const TIMEOUT_MS = 1500;
  // The server's namespace holds its mount; the watcher starts there and a
  // bind mount of it is the hung mount that appears.
  const hung = await hangMount(t, { answer: ['getattr', 'lookup'], lifetimeMs: 30000 });
  const root = tempDir(t, 'zavolt-watch-');
  const dirs = Object.fromEntries(['bound', 'later', 'sentinel'].map((name) => [name, path.join(root, name)]));
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir);
  const watcher = startWatcher(t, root, { prefix: hung.prefix, options: { timeoutMs: TIMEOUT_MS } });
  await watcher.ready();
  await watcher.sh(`mount --bind ${hung.dir} ${dirs.bound} && mount -t tmpfs zv-later ${dirs.later}`);
  await watcher.until(() => watcher.changes().length >= 2, 'two events');
  const [first, second] = watcher.changes();
  assert.deepEqual(picked(first, { mountFrom: 0, measured: 0 }),
    { type: 'mount', mountPoint: dirs.later, mountFrom: 'zv-later', measured: true }, 'the later mount comes first');
  assert.deepEqual(picked(second, { fstype: 0, measured: 0, error: 0 }),
    { type: 'mount', mountPoint: dirs.bound, fstype: hung.fstype, measured: false, error: 'ETIMEDOUT' });
  await watcher.sh(`mount -t tmpfs zv-sentinel ${dirs.sentinel}`);
  await watcher.until(() => watcher.changes().length >= 3, 'the sentinel');
  assert.equal(watcher.changes().length, 3);
  assert.equal(watcher.changes()[2].volume.mountPoint, dirs.sentinel);
  await hung.abort();
});

// Short scripts run in a private namespace of their own; each must end by
// itself (a watcher left open would keep it running until the guard kills it).
function inNamespace(t, script, options = {}) {
  const result = runNode(script, { prefix: ['unshare', '-m', '--propagation', 'private'], timeout: HANG_GUARD_MS, ...options });
  assert.equal(result.signal, null, `killed by the guard; stdout: ${result.stdout}; stderr: ${result.stderr}`);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  return result.stdout.trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

const lifecycle = [
  {
    name: 'a storm of 300 mounts and unmounts beside 64 calls in flight: every event, every call right, the loop keeps turning',
    body: `
      const fs = require('node:fs');
      const { getVolumeInfo } = require(process.env.ZAVOLT_PACKAGE);
      const w = watchVolumes();
      const events = new Set();
      let allThere;
      const all = new Promise((resolve) => { allThere = resolve; });
      w.on('change', (c) => {
        if (c.volume.mountPoint.startsWith(dir + '/')) events.add(c.type + ' ' + c.volume.mountFrom);
        if (events.size === 600) allThere();
      });
      const { bsize, blocks } = fs.statfsSync('/dev/shm');
      let storming = true;
      let ticks = 0;
      const timer = setInterval(() => { ticks++; }, 1);
      let calls = 0;
      let wrong = 0;
      const caller = async () => {
        while (storming) {
          const v = await getVolumeInfo('/dev/shm');
          calls++;
          if (v.mountPoint !== '/dev/shm' || v.size !== bsize * blocks) wrong++;
        }
      };
      const callers = Array.from({ length: 64 }, caller);
      const mounter = require('node:child_process').spawn('python3', [MOUNTER]);
      mounter.stdout.on('data', () => {
        storming = false;
        Promise.all(callers).then(() => {
          clearInterval(timer);
          // Every event comes (else the guard ends the script).
          all.then(() => {
            print(events.size);
            print({ wrong, called: calls > 64, turned: ticks >= 3 });
            w.close();
          });
        });
      });
      mounter.stdin.end('storm ' + dir + ' 300\\n');`,
    expect: [600, { wrong: 0, called: true, turned: true }],
  },
  {
    name: '50 mounts at once, with a signal: each has its event, and no listener warning however many are measured',
    body: `
      const warnings = [];
      process.on('warning', (w) => warnings.push(w.name));
      const ac = new AbortController();
      const w = watchVolumes({ signal: ac.signal });
      const seen = new Set();
      w.on('change', (c) => {
        if (c.type !== 'mount' || !c.volume.mountPoint.startsWith(dir + '/')) return;
        seen.add(c.volume.mountPoint);
        if (seen.size === 50) setTimeout(() => { print(seen.size); print(warnings); ac.abort(); }, 50);
      });
      // Mounted microseconds apart: they come in one batch.
      require('node:child_process').spawn('python3', [MOUNTER]).stdin.end('many 50 ' + dir + '\\n');`,
    expect: [50, []],
  },
  {
    // The watch measures a new mount by statfs of its mount point, which
    // holds it for that one call: an unmount at that instant finds it busy.
    // Holding it open for the whole measurement did so 8 or 9 times in 2,000;
    // on a loaded machine the one call can meet an unmount once or twice.
    name: 'a mount unmounted at once, 2,000 times beside the watcher: the unmount finds it busy at most twice',
    body: `
      const w = watchVolumes();
      let events = 0;
      w.on('change', (c) => { if (c.volume.mountPoint === dir) events++; });
      const mounter = require('node:child_process').spawn('python3', [MOUNTER]);
      let answer = '';
      mounter.stdout.on('data', (d) => { answer += d; });
      mounter.on('close', () => {
        const [word, busy] = answer.trim().split(' ');
        print(word); print(Number(busy) <= 2 || answer.trim()); print(events > 0); w.close();
      });
      mounter.stdin.end('life ' + dir + ' 2000 0\\n');`,
    expect: ['ok', true, true],
  },
  {
    name: 'close() ends the iteration',
    body: `
      const w = watchVolumes();
      (async () => { for await (const c of w) { if (own(c)) { print(c.type); w.close(); } } print('ended'); })();
      mountHere();`,
    expect: ['mount', 'ended'],
  },
  {
    name: 'the signal ends the iteration with AbortError, as fs.promises.watch does',
    body: `
      const ac = new AbortController();
      (async () => {
        try { for await (const c of watchVolumes({ signal: ac.signal })) if (own(c)) { print(c.type); ac.abort(); } print('ended'); }
        catch (e) { print(e.name); }
      })();
      mountHere();`,
    expect: ['mount', 'AbortError'],
  },
  {
    name: 'an aborted signal: the loop throws at once',
    body: `
      (async () => { try { for await (const c of watchVolumes({ signal: AbortSignal.abort() })) print(c.type); }
        catch (e) { print(e.name); } })();`,
    expect: ['AbortError'],
  },
  {
    name: 'break closes the watcher',
    body: `
      (async () => { for await (const c of watchVolumes()) if (own(c)) { print(c.type); break; } print('after'); })();
      mountHere();`,
    expect: ['mount', 'after'],
  },
  // A loop that takes nothing while five mounts come, one after the other
  // (each once the last one's change is out): the first goes to the loop's
  // waiting step, the next two to its buffer of maxQueue 2, the last two
  // find it full. A sixth mount, once the loop waits again, is the next it gets.
  ...[['ignore', [1, 2, 3, 6, ['ZAVOLT_WATCH_QUEUE_OVERFLOW'], 'closed']],
    ['throw', [1, 'ERR_ZAVOLT_WATCH_QUEUE_OVERFLOW', 'closed']]].map(([overflow, expect]) => ({
    name: `a loop that falls behind: maxQueue 2 holds two changes, overflow '${overflow}'`,
    body: `
      const fs = require('node:fs');
      const warnings = [];
      process.removeAllListeners('warning').on('warning', (w) => warnings.push(w.code));
      const w = watchVolumes({ maxQueue: 2, overflow: '${overflow}' });
      w.on('close', () => print('closed'));
      const loop = w[Symbol.asyncIterator]();
      const first = loop.next();
      let mounted = 0;
      const mountNext = () => {
        const d = dir + '/' + ++mounted;
        fs.mkdirSync(d);
        execFile('mount', ['-t', 'tmpfs', 'zv-queue', d], (e) => e && print(e.message));
      };
      const nth = (c) => (c.volume.mountPoint.startsWith(dir + '/') ? Number(c.volume.mountPoint.slice(dir.length + 1)) : 0);
      const index = async (step) => nth((await step).value);
      w.on('change', async (c) => {
        if (nth(c) !== mounted) return;
        if (mounted < 5) return mountNext();
        if (mounted > 5) return;
        print(await index(first));
        try {
          print(await index(loop.next()));
          print(await index(loop.next()));
          const sixth = loop.next();
          mountNext();
          print(await index(sixth));
          print(warnings);
          w.close();
        } catch (e) { print(e.code); }
      });
      mountNext();`,
    expect,
  })),
  {
    name: 'unref() lets the process exit',
    body: `watchVolumes().unref(); print('unref');`,
    expect: ['unref'],
  },
  {
    name: 'persistent: false lets the process exit',
    body: `watchVolumes({ persistent: false }).on('change', () => print('change')); print('started');`,
    expect: ['started'],
  },
  {
    name: 'two watchers at once both see every change',
    body: `
      const seen = [[], []];
      const watchers = [watchVolumes(), watchVolumes()];
      watchers.forEach((w, i) => w.on('change', (c) => {
        if (!own(c)) return;
        seen[i].push(c.type);
        if (seen[0].length === 1 && seen[1].length === 1) unmountHere();
        if (seen[0].length === 2 && seen[1].length === 2) { watchers.forEach((x) => x.close()); print(seen); }
      }));
      mountHere();`,
    expect: [[['mount', 'unmount'], ['mount', 'unmount']]],
  },
  {
    // The mount is made while the process is busy, so that its news waits
    // for the event loop, and the watch's thread may not have found it yet:
    // the second watcher starts with it in its volumes, never as an event.
    name: 'a watcher started after a change learns that change once',
    body: `
      const a = watchVolumes();
      const seen = { a: [], b: [] };
      a.on('change', (c) => own(c) && seen.a.push(c.type));
      a.volumes().then(() => {
        require('node:child_process').execFileSync('mount', ['-t', 'tmpfs', 'zv-life', dir]);
        const b = watchVolumes();
        b.on('change', (c) => own(c) && seen.b.push(c.type));
        b.volumes().then((list) => setTimeout(() => {
          a.close();
          b.close();
          print([seen.a, seen.b.length + list.filter((v) => v.mountPoint === dir).length]);
        }, 300));
      });`,
    expect: [[['mount'], 1]],
  },
  {
    // The first watcher's news of the mount is still on its way when it
    // closes; the second, started at once, has the mount in its volumes.
    name: 'a watcher started as another closes does not get that one\'s news',
    body: `
      const a = watchVolumes();
      a.volumes().then(() => {
        require('node:child_process').execFileSync('mount', ['-t', 'tmpfs', 'zv-life', dir]);
        a.close();
        const b = watchVolumes();
        const seen = [];
        b.on('change', (c) => own(c) && seen.push(c.type));
        b.volumes().then((list) => setTimeout(() => {
          b.close();
          print([seen, list.filter((v) => v.mountPoint === dir).length]);
        }, 300));
      });`,
    expect: [[[], 1]],
  },
  {
    name: 'volumes() resolves with the view listVolumes gives, without system volumes',
    body: `
      const w = watchVolumes();
      w.volumes().then(async (list) => {
        const listed = await listVolumes();
        print(list.map((v) => v.mountPoint).join() === listed.map((v) => v.mountPoint).join());
        print(list.some((v) => v.isSystemVolume));
        w.close();
      });`,
    expect: [true, false],
  },
];

for (const { name, body, expect } of lifecycle) {
  test(`watchVolumes: ${name}`, (t) => {
    if (!needRoot(t) || !needTools(t, 'unshare', 'mount', 'python3')) return;
    const dir = tempDir(t, 'zavolt-watch-');
    const script = `
      const { watchVolumes, listVolumes } = require(process.env.ZAVOLT_PACKAGE);
      const { execFile } = require('node:child_process');
      const dir = ${JSON.stringify(dir)};
      const MOUNTER = ${JSON.stringify(MOUNTER)};
      const print = (v) => console.log(JSON.stringify(v));
      // Another test removing its mount point detaches that mount here too.
      const own = (c) => c.volume.mountPoint === dir;
      const mountHere = () => execFile('mount', ['-t', 'tmpfs', 'zv-life', dir], (e) => e && print(e.message));
      const unmountHere = () => execFile('umount', [dir], (e) => e && print(e.message));
      ${body}`;
    assert.deepEqual(inNamespace(t, script), expect);
  });
}

test('watchVolumes: bad options throw at once', () => {
  const { watchVolumes } = require(packageRoot);
  const cases = [
    [null, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ includeSystem: 'yes' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ skipNetworkVolumes: 1 }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ persistent: 'no' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ signal: {} }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ timeoutMs: '5' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ timeoutMs: -1 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ timeoutMs: 1.5 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ maxQueue: '8' }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ maxQueue: 0 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ maxQueue: 2.5 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ overflow: 'drop' }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ overflow: true }, TypeError, 'ERR_INVALID_ARG_VALUE'],
  ];
  for (const [options, type, code] of cases) {
    // A watcher that was made after all is closed, so that the test ends.
    assert.throws(() => watchVolumes(options).close(), (e) => e instanceof type && e.code === code, JSON.stringify(options));
  }
});

test('zavolt --watch prints each change until SIGTERM, as text and as JSON lines', async (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'mount', 'umount')) return;
  const root = tempDir(t, 'zavolt-watch-');
  const dir = path.join(root, 'a');
  fs.mkdirSync(dir);
  for (const json of [false, true]) {
    // The command in a namespace of its own; the mounts made there by a shell
    // that starts it, mounts once it printed "ready" on a line of its own.
    const zavolt = path.join(packageRoot, 'bin', 'zavolt.js');
    const script = `${process.execPath} ${zavolt} --watch${json ? ' --json' : ''} & P=$!; while read c; do case $c in` +
      ` m) mount -t tmpfs zv-cli ${dir};; u) umount ${dir};; q) kill -TERM $P; wait $P; echo "status $?"; exit;; esac; done`;
    const proc = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script], {
      env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath }, stdio: ['pipe', 'pipe', 'pipe'],
    });
    defer(t, () => proc.exitCode === null && proc.signalCode === null && proc.kill('SIGKILL'));
    const lines = [];
    const next = (predicate) => new Promise((resolve, reject) => {
      const guard = setTimeout(() => reject(new Error(`stalled: ${JSON.stringify(lines)}`)), HANG_GUARD_MS);
      const check = () => {
        if (lines.some(predicate)) {
          clearTimeout(guard);
          resolve(lines.find(predicate));
        } else setTimeout(check, 20);
      };
      check();
    });
    readline.createInterface({ input: proc.stdout }).on('line', (line) => lines.push(line));
    // The command says nothing when it starts: the mount is made again
    // until a change shows that it watches.
    const isMount = (line) => line.includes(dir) && /mount/i.test(line) && !/unmount/i.test(line);
    const isUnmount = (line) => line.includes(dir) && /unmount/i.test(line);
    const retry = setInterval(() => !lines.some(isMount) && proc.stdin.write('u\nm\n'), 1000);
    proc.stdin.write('m\n');
    const mounted = await next(isMount);
    clearInterval(retry);
    const before = lines.filter(isUnmount).length;
    proc.stdin.write('u\n');
    await next(() => lines.filter(isUnmount).length > before);
    const unmounted = lines.filter(isUnmount).at(-1);
    proc.stdin.write('q\n');
    assert.equal(await next((line) => line.startsWith('status ')), 'status 0');
    if (json) {
      assert.deepEqual([JSON.parse(mounted).type, JSON.parse(mounted).volume.mountFrom], ['mount', 'zv-cli']);
      assert.equal(JSON.parse(unmounted).volume.size, null);
    } else {
      // The time, the action as findmnt --poll names it, the volume's row.
      assert.match(mounted, new RegExp(`^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  mount +${dir} +tmpfs +zv-cli `));
      assert.match(unmounted, new RegExp(`^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  unmount +${dir} +tmpfs +zv-cli +- +- +-`));
    }
  }
});


// A command for the mounter in the watcher's namespace (see
// watch-mounter.py), run in a process of its own; returns its answer,
// which must not be an error.
let answers = 0;
async function mounter(watcher, root, command) {
  const out = path.join(root, `answer-${++answers}`);
  await watcher.sh(`echo '${command}' | python3 ${MOUNTER} > ${out}`);
  const answer = fs.readFileSync(out, 'utf8').trim();
  assert.doesNotMatch(answer, /^error/, `mounter: ${command}`);
  return answer;
}

// The namespace of each test below starts with this many mounts more.
const MANY = 10000;

for (const watchPath of ['fanotify', 'listmount']) {
  test(`watchVolumes at ${MANY} mounts (${watchPath}): a storm, mounts that live 5 ms, unmount and mount at once on one ` +
    'directory: every event, each mount point\'s in order', async (t) => {
    if (!needRoot(t) || !needTools(t, 'unshare', 'mount', 'umount', 'python3')) return;
    const root = tempDir(t, 'zavolt-watch-');
    const dirs = Object.fromEntries(['many', 'storm', 'life', 'swap', 'sentinel'].map((name) => [name, path.join(root, name)]));
    for (const dir of Object.values(dirs)) fs.mkdirSync(dir);
    // The mounts are made in the watcher's namespace before it starts.
    const setup = `mount -t tmpfs zv-many ${dirs.many} && echo 'many ${MANY} ${dirs.many}' | python3 ${MOUNTER} | grep -qx ok` +
      ' && exec "$0" "$@"';
    const watcher = startWatcher(t, root, {
      prefix: ['unshare', '-m', '--propagation', 'private', 'sh', '-c', setup],
      env: { ZAVOLT_TEST_HOOKS: '1', ZAVOLT_WATCH_PATH: watchPath },
    });
    await readyOn(watcher, watchPath);
    const STORM = 500;
    const LIVES = 200;
    const SWAPS = 100;
    const expected = [];
    for (let i = 1; i <= STORM; i++) expected.push(event('mount', path.join(dirs.storm, String(i)), { mountFrom: `zv-storm${i}` }));
    for (let i = 1; i <= STORM; i++) expected.push(event('unmount', path.join(dirs.storm, String(i)), { mountFrom: `zv-storm${i}` }));
    await mounter(watcher, root, `storm ${dirs.storm} ${STORM}`);
    await mounter(watcher, root, `life ${dirs.life} ${LIVES} 5`);
    await mounter(watcher, root, `one ${dirs.swap} zv-one`);
    await mounter(watcher, root, `swap ${dirs.swap} ${SWAPS}`);
    const under = (dir) => watcher.changes().filter((c) => c.volume.mountPoint.startsWith(`${dir}/`));
    const at = (dir) => watcher.changes().filter((c) => c.volume.mountPoint === dir);
    // A machine so busy that the watch thread waits more than 5 ms for a CPU
    // (CI runs test files side by side) can miss such a mount: at most
    // STARVED of them, each without any event; the benchmark measures the
    // goal itself, none lost, on a machine that is not overloaded.
    const STARVED = 2;
    const all = () => under(dirs.storm).length >= 2 * STORM && at(dirs.life).length >= 2 * (LIVES - STARVED) &&
      at(dirs.swap).some((c) => c.volume.mountFrom === `zv-swap${SWAPS}`);
    await watcher.until(all, 'every event').catch(() => {
      const lost = (list, names) => names.filter((name) => !list.some((c) => `${c.type} ${c.volume.mountFrom}` === name));
      const names = (n, prefix, from = 0) => Array.from({ length: n }, (_, i) => [`mount ${prefix}${i + from}`, `unmount ${prefix}${i + from}`]).flat();
      assert.fail(`events missing: storm ${lost(under(dirs.storm), names(STORM, 'zv-storm', 1)).join(', ')}; ` +
        `life ${lost(at(dirs.life), names(LIVES, 'zv-life')).join(', ')}; swap ${JSON.stringify(at(dirs.swap).slice(-2))}`);
    });
    await watcher.sh(`mount -t tmpfs zv-sentinel ${dirs.sentinel}`);
    await watcher.until(() => watcher.changes().some((c) => c.volume.mountPoint === dirs.sentinel), 'the sentinel');
    const changes = watcher.changes().filter((c) => c.volume.mountPoint !== dirs.sentinel);
    const on = (dir) => changes.filter((c) => c.volume.mountPoint === dir);
    assertInOrder(changes.filter((c) => c.volume.mountPoint.startsWith(`${dirs.storm}/`)), expected);
    // Each of these lived 5 ms: each has its mount and unmount, in order,
    // and its own capacity where it was measured (the next mount on the
    // directory may have its id, but never its record).
    const ownSize = (change, i) => !change.volume.measured || change.volume.size === (64 + 4 * i) * 1024;
    const lives = on(dirs.life);
    const lived = lives.filter((c) => c.type === 'mount').map((c) => Number(c.volume.mountFrom.slice('zv-life'.length)));
    assert.deepEqual(lives.map((c) => `${c.type} ${c.volume.mountFrom}`),
      lived.map((i) => [`mount zv-life${i}`, `unmount zv-life${i}`]).flat(), 'each life once, mount then unmount');
    assert.deepEqual(lived, [...lived].sort((a, b) => a - b), 'in the order they lived');
    assert.ok(lived.length >= LIVES - STARVED, `${LIVES - lived.length} of ${LIVES} lives missed`);
    assert.ok(lives.every((c, i) => c.type === 'unmount' || ownSize(c, lived[i / 2])), 'each life its own capacity');
    // These lived microseconds: whichever has events has both, in order,
    // with its own capacity; the last one stays, and has its mount event.
    const swaps = on(dirs.swap);
    for (let i = 0; i < swaps.length; i += 2) {
      const [mounted, unmounted] = [swaps[i], swaps[i + 1]];
      assert.equal(mounted.type, 'mount', JSON.stringify(swaps));
      const n = mounted.volume.mountFrom === 'zv-one' ? 0 : Number(mounted.volume.mountFrom.slice('zv-swap'.length));
      assert.ok(n === 0 || ownSize(mounted, n), JSON.stringify(mounted));
      if (unmounted) assert.deepEqual([unmounted.type, unmounted.volume.mountFrom], ['unmount', mounted.volume.mountFrom]);
      else assert.equal(mounted.volume.mountFrom, `zv-swap${SWAPS}`);
    }
    watcher.close();
    await watcher.ended();
  });
}

test('zavolt --watch with a FUSE mount that never answers appearing: SIGINT ends it within 1 s', async (t) => {
  if (!needFuse(t)) return;
  // Every request but the mount's own hangs, read by the server: a thread
  // that makes one cannot be killed until the server ends.
  const hung = await hangMount(t, { lifetimeMs: 20000 });
  const root = tempDir(t, 'zavolt-watch-');
  const [bound, ready] = ['bound', 'ready'].map((name) => path.join(root, name));
  for (const dir of [bound, ready]) fs.mkdirSync(dir);
  const inside = (...command) => spawnSync(hung.prefix[0], [...hung.prefix.slice(1), ...command]);
  const zavolt = path.join(packageRoot, 'bin', 'zavolt.js');
  const proc = spawn(hung.prefix[0], [...hung.prefix.slice(1), process.execPath, zavolt, '--watch', '--json', '--all'], {
    env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  defer(t, () => proc.exitCode === null && proc.signalCode === null && proc.kill('SIGKILL'));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal, at: performance.now() })));
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => lines.push(JSON.parse(line)));
  // It says nothing when it starts: a mount is made again until its event shows.
  await new Promise((resolve, reject) => {
    const guard = setTimeout(() => reject(new Error('--watch never showed a mount')), HANG_GUARD_MS);
    const retry = setInterval(() => {
      if (lines.some((line) => line.volume.mountPoint === ready)) {
        clearInterval(retry);
        clearTimeout(guard);
        resolve();
      } else {
        inside('umount', ready);
        inside('mount', '-t', 'tmpfs', 'zv-ready', ready);
      }
    }, 200);
  });
  assert.equal(inside('mount', '--bind', hung.dir, bound).status, 0);
  // The mount is being measured, and the measurement hangs.
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(lines.some((line) => line.volume.mountPoint === bound), false, 'its event waits for its measurement');
  const signalled = performance.now();
  proc.kill('SIGINT');
  const { code, at } = await exited;
  assert.equal(code, 0);
  assert.ok(at - signalled < 1000, `ended ${Math.round(at - signalled)} ms after SIGINT`);
  await hung.abort();
});

test('the watch describes each mount by statmount as the kernel\'s table shows it, field by field', (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'mount')) return;
  const dir = tempDir(t, 'zavolt-watch-');
  // Mounts of many kinds: flags, options, a source with a blank, a bind of
  // a subdirectory (its root), shared, slave and unbindable propagation.
  const setup = [
    `mkdir ${dir}/a ${dir}/b ${dir}/c ${dir}/d`,
    `mount -t tmpfs -o noexec,nosuid,nodev,noatime,size=2m,mode=0700 'zv src' ${dir}/a`,
    `mkdir ${dir}/a/sub && mount --bind ${dir}/a/sub ${dir}/b && mount --make-shared ${dir}/b`,
    `mount --bind ${dir}/b ${dir}/c && mount --make-slave ${dir}/c`,
    `mount -t tmpfs -o ro,sync,nodiratime zv-ro ${dir}/d && mount --make-unbindable ${dir}/d`,
  ].join(' && ');
  const script = `
    require('node:child_process').execSync(${JSON.stringify(setup)});
    const { native } = require(process.env.ZAVOLT_PACKAGE + '/lib/native');
    const { id, path, mounts } = native().watch(() => {});
    native().unwatch(id);
    const unescape = (s) => s.replace(/\\\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
    const lines = require('node:fs').readFileSync('/proc/self/mountinfo', 'latin1').trim().split('\\n').map((line) => {
      const f = line.split(' ');
      const dash = f.indexOf('-', 6);
      const [major, minor] = f[2].split(':').map(Number);
      return { id: Number(f[0]), parentId: Number(f[1]), major, minor, root: unescape(f[3]), mountPoint: unescape(f[4]),
        options: f[5], optionalFields: f.slice(6, dash), fstype: f[dash + 1], source: unescape(f[dash + 2]),
        superOptions: unescape(f[dash + 3]) };
    });
    console.log(JSON.stringify({ path, mounts, lines }));`;
  const { path: watchPath, mounts, lines } = inNamespace(t, script, { env: { ZAVOLT_TEST_HOOKS: '1', ZAVOLT_WATCH_PATH: 'listmount' } })[0];
  assert.equal(watchPath, 'listmount');
  assert.equal(mounts.length, lines.length);
  const byId = new Map(mounts.map((m) => [m.id, m]));
  for (const line of lines) {
    const mount = byId.get(line.id);
    assert.ok(mount, `mount ${line.id} (${line.mountPoint})`);
    const { isReadOnly, ...fields } = mount;
    assert.deepEqual(fields, line, line.mountPoint);
    assert.equal(isReadOnly, line.options.split(',').includes('ro') || line.superOptions.split(',').includes('ro'));
  }
  assert.ok(lines.some((line) => line.source === 'zv src' && line.options.includes('noexec')));
  assert.ok(lines.some((line) => line.optionalFields.some((f) => f.startsWith('master:'))));
});
