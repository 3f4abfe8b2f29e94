'use strict';
// A network volume whose server never answers, posed by a FUSE mount of a
// network type (fuse.sshfs): skipNetworkVolumes answers it from the mount
// table without a single request to the filesystem, and without it the
// volume times out but is still listed as remote. Each case runs in a child
// inside the server's mount namespace, under a hard timeout.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runScript, tempDir } = require('../helpers/system');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { findmntTarget } = require('../helpers/oracles');
const { SKIPPED_NETWORK } = require('../../lib/record');

// TIMEOUT_MS: the limit of the calls that skip the volume, which must
// answer well under it (AT_ONCE_MS).
const { TIMEOUT_MS, AT_ONCE_MS, CHILD_LIMIT_MS, SERVER_LIFETIME_MS } = require('../helpers/hung-limits');

const fixture = path.join(__dirname, '..', 'fixtures', 'network-volume.js');

// Sources and what the mount table's source says of the remote side.
const cases = [
  {
    name: 'sshfs from an absolute path',
    source: 'me@box:/srv',
    remote: { remoteHost: 'box', remoteShare: '/srv', uri: 'sftp://me@box/srv' },
  },
  {
    name: 'sshfs from an IPv6 host and a share with a space (\\040 in the mount table)',
    source: 'me@[fd00::1]:/srv/my share',
    remote: { remoteHost: 'fd00::1', remoteShare: '/srv/my share', uri: 'sftp://me@[fd00::1]/srv/my%20share' },
  },
];

function assertTimedOut(error, dir) {
  assert.ok(error, 'expected an error');
  assert.deepEqual([error.code, error.errno, error.path], ['ETIMEDOUT', -110, dir], error.message);
}

for (const { name, source, remote } of cases) {
  test(`network volume (${name}): skipped without a request, listed as remote when touched`, async (t) => {
    if (!needFuse(t)) return;
    const fstype = 'fuse.sshfs';
    const hung = await hangMount(t, { fstype, source, lifetimeMs: SERVER_LIFETIME_MS });
    const { dir } = hung;

    // findmnt, in the mounts' namespace, names the type and source as given.
    const theirs = findmntTarget(dir, { prefix: hung.prefix });
    assert.deepEqual([theirs.target, theirs.fstype, theirs.source], [dir, fstype, source]);

    // Links on the local filesystem that lead to the mount point and below it.
    const links = tempDir(t, 'zavolt-link-');
    const [link, linkBelow] = [path.join(links, 'to-mount'), path.join(links, 'below-mount')];
    fs.symlinkSync(dir, link);
    fs.symlinkSync(`${dir}/sub`, linkBelow);

    const result = runScript(fixture, [String(hung.pid), dir, hung.log, link, linkBelow], {
      prefix: hung.prefix,
      env: { HUNG_TIMEOUT_MS: String(TIMEOUT_MS) },
      timeout: CHILD_LIMIT_MS,
    });
    assert.equal(result.status, 0, `child exited with ${result.status} (${result.signal}): ${result.stderr}`);
    const report = JSON.parse(result.stdout);
    if (process.env.ZAVOLT_SHOW_REPORT) console.log(JSON.stringify(report, null, 1));

    const fromTable = {
      fstype: theirs.fstype, mountFrom: theirs.source, remote: true, ...remote, isSystemVolume: false, isReadOnly: false,
      inodes: null, inodesUsed: null, inodesFree: null,
    };
    const skipped = {
      mountPoint: dir, label: null, size: null, used: null, available: null, uuid: null, mountName: null,
      status: SKIPPED_NETWORK, ...fromTable,
    };
    const hungCall = Object.keys(report).find((key) => report[key].released);
    assert.equal(hungCall, undefined, `${hungCall} touched the mount and hung: ${JSON.stringify(report[hungCall])}`);
    const skippers = ['skipMountPoint', 'skipBelow', 'skipThroughLink', 'skipThroughLinkBelow', 'skipWhileHung'];
    for (const key of skippers) {
      const outcome = report[key];
      assert.deepEqual(outcome.value, skipped, `${key}: ${JSON.stringify(outcome.error)}`);
      assert.ok(outcome.ms < AT_ONCE_MS, `${key} took ${outcome.ms} ms`);
    }
    assert.ok(report.skipList.mountPoints, JSON.stringify(report.skipList.error));
    assert.ok(!report.skipList.mountPoints.includes(dir), 'the skipping listing leaves the network volume out');
    assert.ok(report.skipList.mountPoints.includes('/'), 'and lists the others');
    assert.ok(report.skipList.ms < AT_ONCE_MS, `the skipping listing took ${report.skipList.ms} ms`);
    // Nothing but the mount's own INIT reached the server while skipping;
    // the touching calls after it did reach it, so the log sees them.
    assert.deepEqual(report.requestsBeforeTouch, ['0 INIT 0']);
    assert.ok(report.requestsAfterTouch.length > 1, `the server saw ${report.requestsAfterTouch}`);

    // Touched, the volume times out, but the listing still has it as remote.
    assert.ok(report.list.mountPoints, JSON.stringify(report.list.error));
    const { error, ...own } = report.list.own;
    assertTimedOut(error, dir);
    assert.deepEqual(own, { ...skipped, status: '' });
    assertTimedOut(report.direct.error, dir);
    assert.match(report.direct.error.message, /earlier call .* has not returned/);
    assertTimedOut(report.directThroughLink.error, dir);
    assert.ok(report.root.value, `the mount holding the links still answers: ${JSON.stringify(report.root.error)}`);
    assert.equal(report.mountedAtEnd, false);
  });
}
