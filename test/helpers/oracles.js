'use strict';
// What independent tools say about a filesystem: blkid, btrfs and findmnt.
const assert = require('node:assert/strict');
const { run } = require('./system');

// What the blkid command reports for a tag, as raw bytes; null when it has
// none (blkid then prints nothing or exits non-zero).
function blkidTag(image, tag) {
  try {
    const out = run('blkid', ['-p', '-o', 'value', '-s', tag, image], { encoding: 'buffer' });
    return out.length ? out.toString('utf8').replace(/\n$/, '') : null;
  } catch {
    return null;
  }
}

function subvolumeShowUuid(dir) {
  const match = run('btrfs', ['subvolume', 'show', dir]).match(/^\s*UUID:\s*(\S+)\s*$/m);
  assert.ok(match, `no UUID from btrfs subvolume show ${dir}`);
  return match[1];
}

// The mount holding `target` as findmnt sees it: { target, source, fstype,
// options, fsroot }, the source without its "[/subvolume]" suffix. findmnt
// lists every mount stacked on the mount point, in table order; the last
// one is on top. `prefix` runs findmnt in another mount namespace (as
// runNode's `prefix`, for example ['nsenter', '--mount=...']).
function findmntTarget(target, { prefix = [] } = {}) {
  const args = ['-J', '--nofsroot', '-o', 'TARGET,SOURCE,FSTYPE,OPTIONS,FSROOT', '--target', target];
  const out = prefix.length ? run(prefix[0], [...prefix.slice(1), 'findmnt', ...args], { timeout: 5000 })
    : run('findmnt', args);
  const { filesystems } = JSON.parse(out);
  assert.equal(new Set(filesystems.map((f) => f.target)).size, 1, out);
  return filesystems[filesystems.length - 1];
}

module.exports = { blkidTag, subvolumeShowUuid, findmntTarget };
