'use strict';
// getVolumeMetadata as the package loads the add-on (its options read and its
// records made by lib/metadata-record.js) and as the add-on loaded alone
// does it natively, property by property: the same reads of the options, in
// the same order, the same errors, the same records.
const test = require('node:test');
const assert = require('node:assert/strict');
const { zavolt, addonPath } = require('../helpers/addon');
const { tempDir } = require('../helpers/system');

const alone = { exports: {} };
process.dlopen(alone, addonPath);

// What one call does: the reads a proxy over `values` sees, and the thrown
// error or the record (its keys, and its values but the byte counts).
async function outcome(getVolumeMetadata, values) {
  const log = [];
  const proxy = new Proxy(values, {
    has: (t, key) => (log.push(`has ${String(key)}`), key in t),
    get: (t, key) => (log.push(`get ${String(key)}`), t[key]),
  });
  try {
    const record = await getVolumeMetadata(proxy);
    const { size, used, available, ...rest } = record;
    for (const n of [size, used, available]) assert.equal(typeof n, 'number');
    return { log, keys: Object.keys(record), rest };
  } catch (error) {
    return { log, error: `${error.name}: ${error.message}` };
  }
}

test('the package\'s fast paths and the add-on alone read options and make records alike', async (t) => {
  const dir = tempDir(t);
  const cases = [
    { mountPoint: '/' },
    { mountPoint: dir, fstype: 'zfs' },
    { mountPoint: dir, fstype: 'btrfs', timeoutMs: 10, skipNetworkVolumes: false },
    { mountPoint: dir, device: '', fstype: 7 },
    { mountPoint: '/no/such' },
    {},
    { mountPoint: '' },
    { mountPoint: 5 },
    { mountPoint: '/', timeoutMs: -1 },
    { mountPoint: '/', timeoutMs: 'x' },
    { mountPoint: '/', device: null },
    { mountPoint: '/', skipNetworkVolumes: 1 },
  ];
  for (const values of cases) {
    const packaged = await outcome(zavolt.getVolumeMetadata, values);
    assert.deepEqual(packaged, await outcome(alone.exports.getVolumeMetadata, values), JSON.stringify(values));
  }
});
