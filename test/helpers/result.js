'use strict';
// What the resolved object of getVolumeMetadata looks like: its keys in
// order, the values of the fields no request fills, and its descriptors.
const assert = require('node:assert/strict');

const RESULT_KEYS = [
  'label', 'fstype', 'size', 'used', 'available', 'uuid', 'mountFrom', 'mountName', 'uri',
  'status', 'remoteHost', 'remoteShare', 'isSystemVolume', 'isReadOnly',
];

const DEFAULTS = {
  label: null, fstype: null, uuid: null, mountFrom: null, mountName: null, uri: null, status: '',
  remoteHost: null, remoteShare: null, isSystemVolume: false, isReadOnly: false,
};

// subvolumeUuid and fsid, when present, follow uuid in that order.
function resultKeys(values) {
  const keys = [...RESULT_KEYS];
  keys.splice(keys.indexOf('uuid') + 1, 0, ...['subvolumeUuid', 'fsid'].filter((k) => k in values));
  return keys;
}

// The result is a plain extensible object whose own properties are exactly
// the expected keys, in order, each an ordinary writable, enumerable and
// configurable data property holding `values` (over DEFAULTS).
function assertResult(result, values, what) {
  const expected = { ...DEFAULTS, ...values };
  const keys = resultKeys(values);
  assert.equal(Object.getPrototypeOf(result), Object.prototype, what);
  assert.equal(Object.isExtensible(result), true, what);
  assert.deepEqual(Reflect.ownKeys(result), keys, what);
  assert.deepEqual(
    Object.getOwnPropertyDescriptors(result),
    Object.fromEntries(keys.map((k) => [k, { value: expected[k], writable: true, enumerable: true, configurable: true }])),
    what,
  );
}

module.exports = { RESULT_KEYS, assertResult };
