'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { getEventListeners } = require('node:events');
const { pathToFileURL } = require('node:url');
const { getVolumeInfo, listVolumes, getMounts } = require('../..');
const { needRoot, needTools, run, runNode, tempDir, mount } = require('../helpers/system');
const { unprivilegedCopy } = require('../helpers/unprivileged');

const TYPE = ['TypeError', 'ERR_INVALID_ARG_TYPE'];
const VALUE = ['TypeError', 'ERR_INVALID_ARG_VALUE'];
const RANGE = ['RangeError', 'ERR_OUT_OF_RANGE'];

async function rejection(promise) {
  return promise.then((value) => assert.fail(`resolved with ${JSON.stringify(value)}`), (e) => e);
}

test('bad arguments reject with TypeError or RangeError and a code, naming the argument', async () => {
  const info = (...args) => () => getVolumeInfo(...args);
  const list = (...args) => () => listVolumes(...args);
  const cases = [
    [info(), TYPE, '"path"'],
    [info(42), TYPE, '"path"'],
    [info(null), TYPE, '"path"'],
    [info(Buffer.from('/tmp\0x')), VALUE, "'path'"],
    [info(''), VALUE, "'path'"],
    [info('/tmp\0x'), VALUE, "'path'"],
    [info(new URL('http://example.com/x')), ['TypeError', 'ERR_INVALID_URL_SCHEME'], 'file'],
    [info('/', null), TYPE, '"options"'],
    [info('/', 'fast'), TYPE, '"options"'],
    [info('/', [5000]), TYPE, '"options"'],
    [info('/', { timeoutMs: '100' }), TYPE, '"options.timeoutMs"'],
    [info('/', { timeoutMs: null }), TYPE, '"options.timeoutMs"'],
    [info('/', { timeoutMs: 10n }), TYPE, '"options.timeoutMs"'],
    [info('/', { timeoutMs: -1 }), RANGE, '"options.timeoutMs"'],
    [info('/', { timeoutMs: 86400001 }), RANGE, '"options.timeoutMs"'],
    [info('/', { timeoutMs: 1.5 }), RANGE, '"options.timeoutMs"'],
    [info('/', { timeoutMs: NaN }), RANGE, '"options.timeoutMs"'],
    [info('/', { timeoutMs: Infinity }), RANGE, '"options.timeoutMs"'],
    [info('/', { skipNetworkVolumes: 'yes' }), TYPE, '"options.skipNetworkVolumes"'],
    [info('/', { skipNetworkVolumes: null }), TYPE, '"options.skipNetworkVolumes"'],
    [info('/', { signal: {} }), TYPE, '"options.signal"'],
    [info('/', { signal: { aborted: false } }), TYPE, '"options.signal"'],
    [info('/', { signal: null }), TYPE, '"options.signal"'],
    [list(null), TYPE, '"options"'],
    [list({ includeSystem: 1 }), TYPE, '"options.includeSystem"'],
    [list({ timeoutMs: 86400000.5 }), RANGE, '"options.timeoutMs"'],
    [list({ skipNetworkVolumes: 0 }), TYPE, '"options.skipNetworkVolumes"'],
    [list({ signal: 'stop' }), TYPE, '"options.signal"'],
    [list({ types: 'ext4' }), TYPE, '"options.types"'],
    [list({ excludeTypes: [1] }), TYPE, '"options.excludeTypes"'],
  ];
  for (const [call, [name, code], mentions] of cases) {
    let promise;
    assert.doesNotThrow(() => { promise = call(); }, `${call}: throws instead of rejecting`);
    const error = await rejection(promise);
    assert.equal(error.name, name, `${call}: ${error}`);
    assert.equal(error.code, code, `${call}: ${error}`);
    assert.ok(error.message.includes(mentions), `${call}: "${error.message}" names ${mentions}`);
  }
});

test('options given as undefined count as not given; bounds are accepted', async () => {
  const cases = [
    [undefined],
    [{ timeoutMs: undefined, skipNetworkVolumes: undefined, signal: undefined, includeSystem: undefined }],
    [{ timeoutMs: 0 }],
    [{ timeoutMs: 86400000 }],
    [{ skipNetworkVolumes: true, signal: new AbortController().signal, unknownKey: 'ignored' }],
  ];
  for (const [options] of cases) {
    const record = await getVolumeInfo('/', options);
    assert.equal(record.mountPoint, '/');
    assert.ok(Array.isArray(await listVolumes(options)));
  }
  assert.ok((await getMounts()).length > 0);
});

test('an aborted signal rejects with AbortError before anything is read', async () => {
  const controller = new AbortController();
  controller.abort(new Error('stop'));
  for (const call of [() => getVolumeInfo('/', { signal: controller.signal }),
    () => listVolumes({ signal: controller.signal })]) {
    const error = await rejection(call());
    assert.equal(error.name, 'AbortError');
    assert.equal(error.code, 'ABORT_ERR');
  }
});

test("listVolumes puts one abort listener on the caller's signal, however many volumes, and removes it", async () => {
  // One per volume would make Node warn of a listener leak beyond ten volumes.
  const { signal } = new AbortController();
  let most = 0;
  const add = signal.addEventListener.bind(signal);
  signal.addEventListener = (...args) => {
    add(...args);
    most = Math.max(most, getEventListeners(signal, 'abort').length);
  };
  const listed = await listVolumes({ signal, includeSystem: true });
  assert.ok(listed.length > 1);
  assert.equal(most, 1);
  assert.equal(getEventListeners(signal, 'abort').length, 0);
});

test('system failures reject with code, errno, syscall and path', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  fs.symlinkSync('loop-b', path.join(dir, 'loop-a'));
  fs.symlinkSync('loop-a', path.join(dir, 'loop-b'));
  fs.symlinkSync('/proc', path.join(dir, 'to-proc')); // onto another mount, which resolves the rest
  const cases = [
    [path.join(dir, 'missing'), 'ENOENT', 'realpath'],
    [pathToFileURL(path.join(dir, 'missing', 'deeper')), 'ENOENT', 'realpath', path.join(dir, 'missing', 'deeper')],
    [`${file}/below`, 'ENOTDIR', 'realpath'],
    [`${file}/`, 'ENOTDIR', 'realpath'],
    [path.join(dir, 'loop-a'), 'ELOOP', 'realpath'],
    [path.join(dir, 'to-proc', 'missing'), 'ENOENT', 'realpath'],
    [path.join(dir, 'to-proc', 'version', 'below'), 'ENOTDIR', 'realpath'],
  ];
  for (const [target, code, syscall, expectedPath = target] of cases) {
    const error = await rejection(getVolumeInfo(target));
    assert.equal(error.code, code, String(target));
    assert.equal(error.errno, -os.constants.errno[code]);
    assert.equal(error.syscall, syscall);
    assert.equal(error.path, expectedPath);
    assert.ok(error.message.includes(expectedPath), error.message);
  }
});

test('as an unprivileged user: what statfs can measure is measured, as stat -f says; only an unreachable path is EACCES', async (t) => {
  if (!needRoot(t) || !needTools(t, 'setpriv', 'mount', 'stat')) return;
  const { dir, env, prefix } = unprivilegedCopy(t);
  // A tmpfs whose root only root may enter, and on another one a
  // directory nobody may not read (700) and one it may enter but not list
  // (711): statfs(2) by path needs search permission on the parents only.
  const fsDir = path.join(dir, 'fs');
  const privateRoot = path.join(dir, 'private');
  fs.mkdirSync(fsDir);
  fs.mkdirSync(privateRoot);
  mount(t, ['-t', 'tmpfs', '-o', 'size=64k,mode=755', 'zavolt-open'], fsDir);
  mount(t, ['-t', 'tmpfs', '-o', 'size=128k,mode=700', 'zavolt-private'], privateRoot);
  const locked = path.join(fsDir, 'locked');
  const enterOnly = path.join(fsDir, 'enter-only');
  const inside = path.join(locked, 'inside');
  fs.mkdirSync(inside, { recursive: true });
  fs.mkdirSync(enterOnly);
  fs.chmodSync(locked, 0o700);
  fs.chmodSync(enterOnly, 0o711);
  mount(t, ['-t', 'tmpfs', '-o', 'size=32k', 'zavolt-locked'], inside);
  const script = `
    const { getVolumeInfo, listVolumes } = require(process.env.ZAVOLT_PACKAGE);
    const shape = (e) => ({ code: e.code, errno: e.errno, syscall: e.syscall, path: e.path, message: e.message });
    const figures = (r) => ({ mountPoint: r.mountPoint, size: r.size, available: r.available, inodes: r.inodes });
    (async () => {
      const out = [];
      for (const target of process.argv.slice(1)) out.push(await getVolumeInfo(target).then(figures, shape));
      const listed = await listVolumes();
      const record = (at) => listed.find((r) => r.mountPoint === at);
      console.log(JSON.stringify({ out, privateListed: figures(record(process.argv[2])),
        insideListed: { ...record(process.argv[1]), error: shape(record(process.argv[1]).error) } }));
    })();`;
  const { status, stdout, stderr } = runNode(script, { args: [inside, privateRoot, locked, enterOnly], env, prefix, cwd: dir });
  assert.equal(status, 0, stderr);
  // stat -f as root: block size, blocks, available blocks, inodes.
  const statF = (where, mountPoint) => {
    const [bsize, blocks, avail, files] = run('stat', ['-f', '-c', '%S %b %a %c', where]).trim().split(' ').map(Number);
    return { mountPoint, size: bsize * blocks, available: bsize * avail, inodes: files };
  };
  const { out, privateListed, insideListed } = JSON.parse(stdout);
  const errno = -os.constants.errno.EACCES;
  const denied = (syscall, where) => ({
    code: 'EACCES', errno, syscall, path: where, message: `EACCES: permission denied, ${syscall} '${where}'`,
  });
  assert.deepEqual(out, [
    denied('realpath', inside), // may not search `locked`
    statF(privateRoot, privateRoot),
    statF(locked, fsDir),
    statF(enterOnly, fsDir),
  ]);
  assert.deepEqual(privateListed, statF(privateRoot, privateRoot));
  // What nobody cannot reach at all (it may not search `locked`).
  assert.deepEqual(insideListed, {
    mountPoint: inside, label: null, fstype: 'tmpfs', size: null, used: null, available: null, uuid: null,
    mountFrom: 'zavolt-locked', mountName: null, uri: null, status: '', remoteHost: null, remoteShare: null,
    isSystemVolume: false, isReadOnly: false, inodes: null, inodesUsed: null, inodesFree: null,
    error: denied('realpath', inside),
  });
  // The command, as df: figures and exit status 0.
  const command = runNode("require(process.argv[1]);",
    { args: [path.join(dir, 'package', 'bin', 'zavolt.js'), '--json', privateRoot, enterOnly], env, prefix, cwd: dir });
  assert.equal(command.status, 0, command.stderr);
  const shown = JSON.parse(command.stdout);
  assert.deepEqual(shown.map((r) => [r.mountPoint, r.size]),
    [[privateRoot, statF(privateRoot, privateRoot).size], [fsDir, statF(enterOnly, fsDir).size]]);
});
