'use strict';
const assert = require('node:assert/strict');
const { getVolumeMetadata } = require('./addon');
const { pythonStatvfs } = require('./system');

const capacity = ({ size, used, available }) => ({ size, used, available });

// Live filesystems change under us: measure until Python sees the same
// figures before and after our request; then those must be ours.
async function assertCapacityMatchesPython(target) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const before = capacity(pythonStatvfs(target));
    const ours = capacity(await getVolumeMetadata({ mountPoint: target }));
    const after = capacity(pythonStatvfs(target));
    if (JSON.stringify(before) !== JSON.stringify(after)) continue;
    assert.deepEqual(ours, before, target);
    return ours;
  }
  return assert.fail(`${target} kept changing`);
}

module.exports = { capacity, assertCapacityMatchesPython };
