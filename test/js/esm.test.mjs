// The package seen from an ES module: every export is a named import.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import zavolt, {
  setDebugLogging, setDebugPrefix, getVolumeMetadata, getMounts, getVolumeInfo, listVolumes, watchVolumes,
} from '../../index.js';

const require = createRequire(import.meta.url);

test('named imports are the CommonJS exports, all of them', async () => {
  const named = { setDebugLogging, setDebugPrefix, getVolumeMetadata, getMounts, getVolumeInfo, listVolumes, watchVolumes };
  assert.deepEqual(Object.keys(zavolt), Object.keys(named));
  for (const [name, value] of Object.entries(named)) {
    assert.equal(typeof value, 'function', name);
    assert.equal(value, require('../..')[name], name);
  }
  const ns = await import('../../index.js');
  assert.deepEqual(Object.keys(ns).filter((k) => k !== 'default').sort(), Object.keys(named).sort());
  assert.equal((await getVolumeInfo('/')).mountPoint, '/');
});
