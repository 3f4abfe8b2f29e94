'use strict';
// The host view's options, and a table that cannot be read, said plainly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { checkView } = require('../../lib/host-view');
const { zavolt } = require('../helpers/addon');

test('root and pid: checked, one at a time', () => {
  const good = [
    [undefined, null],
    [{}, null],
    [{ root: '/host' }, { root: '/host' }],
    [{ root: '/host/' }, { root: '/host' }],
    [{ root: '/' }, { root: '/' }],
    [{ pid: 1 }, { pid: 1 }],
    [{ root: undefined, pid: 42 }, { pid: 42 }],
  ];
  for (const [options, view] of good) assert.deepEqual(checkView(options), view, JSON.stringify(options));
  const bad = [
    [{ root: 1 }, 'ERR_INVALID_ARG_TYPE'],
    [{ root: '' }, 'ERR_INVALID_ARG_VALUE'],
    [{ root: 'a\0b' }, 'ERR_INVALID_ARG_VALUE'],
    [{ pid: '1' }, 'ERR_INVALID_ARG_TYPE'],
    [{ pid: 0 }, 'ERR_OUT_OF_RANGE'],
    [{ pid: 1.5 }, 'ERR_OUT_OF_RANGE'],
    [{ root: '/host', pid: 1 }, 'ERR_INVALID_ARG_VALUE'],
  ];
  for (const [options, code] of bad) assert.throws(() => checkView(options), { code }, JSON.stringify(options));
  assert.throws(() => zavolt.watchVolumes({ root: '/host', pid: 1 }), { code: 'ERR_INVALID_ARG_VALUE' });
});

test('a table that cannot be read rejects with its system error', async () => {
  const cases = [
    [zavolt.listVolumes({ root: '/no/such/dir' }), '/no/such/dir/proc/1/mountinfo'],
    [zavolt.getMounts({ root: '/no/such/dir' }), '/no/such/dir/proc/1/mountinfo'],
    [zavolt.listVolumes({ pid: 4194304 }), '/proc/4194304/mountinfo'],
  ];
  for (const [call, path] of cases) {
    await assert.rejects(call, { code: 'ENOENT', errno: -2, syscall: 'open', path });
  }
});

test('the view of this process by its pid is its own table', async () => {
  const own = await zavolt.getMounts();
  const byPid = await zavolt.getMounts({ pid: process.pid });
  assert.deepEqual(byPid.map((m) => [m.id, m.mountPoint, m.fstype]), own.map((m) => [m.id, m.mountPoint, m.fstype]));
  const volumes = await zavolt.listVolumes({ pid: process.pid });
  const root = volumes.find((v) => v.mountPoint === '/');
  const ownRoot = (await zavolt.listVolumes()).find((v) => v.mountPoint === '/');
  assert.equal(root.size, ownRoot.size);
  assert.equal(root.fstype, ownRoot.fstype);
});
