'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { isSystemMount, isNetworkMount, parseNetworkSource, canHang } = require('../../lib/volume-kinds');
const { decodeUdevName } = require('../../lib/udev');

test('system volumes: kernel and pseudo filesystems anywhere, the system trees whatever they hold', () => {
  const cases = [
    ['proc', '/proc', true],
    ['sysfs', '/sys', true],
    ['devtmpfs', '/dev', true],
    ['devpts', '/dev/pts', true],
    ['cgroup2', '/sys/fs/cgroup', true],
    ['tracefs', '/sys/kernel/tracing', true],
    ['binfmt_misc', '/proc/sys/fs/binfmt_misc', true],
    ['autofs', '/net', true],
    ['nsfs', '/run/netns/blue', true],
    ['proc', '/srv/chroot/proc', true],
    ['tmpfs', '/dev/shm', true],
    ['hugetlbfs', '/dev/hugepages', true],
    ['vfat', '/boot/efi', true],
    ['ext4', '/boot', true],
    ['vfat', '/efi', true],
    ['vfat', '/boot/firmware', true],
    ['tmpfs', '/run', true],
    ['tmpfs', '/run/lock', true],
    ['tmpfs', '/run/user/1000', true],
    ['squashfs', '/snap/core22/1380', true],
    ['ramfs', '/run/credentials/systemd-journald.service', true],
    ['ext4', '/', false],
    ['ext4', '/home', false],
    ['tmpfs', '/tmp', false],
    ['vfat', '/run/media/me/USB STICK', false],
    ['ext4', '/boot2', false],
    ['ext4', '/bootstrap/x', false],
    ['ext4', '/mnt/boot', false],
    ['tmpfs', '/run/user/1000/doc', false],
    ['nfs4', '/srv/nfs', false],
    ['btrfs', '/snapshots', false],
  ];
  for (const [fstype, mountPoint, expected] of cases) {
    assert.equal(isSystemMount({ fstype, mountPoint }), expected, `${fstype} on ${mountPoint}`);
  }
});

test('network sources give host, share and URI', () => {
  const none = { remoteHost: null, remoteShare: null, uri: null };
  const cases = [
    ['nfs', 'srv:/export/home', { remoteHost: 'srv', remoteShare: '/export/home', uri: 'nfs://srv/export/home' }],
    ['nfs4', '10.0.0.5:/', { remoteHost: '10.0.0.5', remoteShare: '/', uri: 'nfs://10.0.0.5/' }],
    ['nfs4', '[fd00::5]:/export', { remoteHost: 'fd00::5', remoteShare: '/export', uri: 'nfs://[fd00::5]/export' }],
    ['nfs4', '[fe80::1%eth0]:/a b',
      { remoteHost: 'fe80::1%eth0', remoteShare: '/a b', uri: 'nfs://[fe80::1%25eth0]/a%20b' }],
    ['nfs', 'srv:/odd#name?', { remoteHost: 'srv', remoteShare: '/odd#name?', uri: 'nfs://srv/odd%23name%3F' }],
    ['cifs', '//fileserver/public', { remoteHost: 'fileserver', remoteShare: 'public', uri: 'smb://fileserver/public' }],
    ['smb3', '//10.1.1.1/team/docs/',
      { remoteHost: '10.1.1.1', remoteShare: 'team/docs', uri: 'smb://10.1.1.1/team/docs' }],
    ['cifs', '//fileserver', { remoteHost: 'fileserver', remoteShare: null, uri: 'smb://fileserver/' }],
    ['fuse.sshfs', 'me@box:docs', { remoteHost: 'box', remoteShare: 'docs', uri: 'sftp://me@box/~/docs' }],
    ['fuse.sshfs', 'me@box:', { remoteHost: 'box', remoteShare: null, uri: 'sftp://me@box/~' }],
    ['fuse.sshfs', 'box:/var/www', { remoteHost: 'box', remoteShare: '/var/www', uri: 'sftp://box/var/www' }],
    ['fuse.sshfs', 'me@[::1]:/srv', { remoteHost: '::1', remoteShare: '/srv', uri: 'sftp://me@[::1]/srv' }],
    ['ceph', '10.0.0.1:6789,10.0.0.2:6789:/data',
      { remoteHost: '10.0.0.1:6789,10.0.0.2:6789', remoteShare: '/data', uri: null }],
    ['glusterfs', 'gl1:/vol0', { remoteHost: 'gl1', remoteShare: '/vol0', uri: 'glusterfs://gl1/vol0' }],
    ['9p', 'hostshare', { remoteHost: null, remoteShare: 'hostshare', uri: null }],
    ['davfs', 'https://dav.example.com/remote.php/a%20b',
      { remoteHost: 'dav.example.com', remoteShare: '/remote.php/a b', uri: 'https://dav.example.com/remote.php/a%20b' }],
    ['afs', 'none', none],
  ];
  for (const [fstype, source, expected] of cases) {
    assert.equal(isNetworkMount({ fstype }), true, fstype);
    assert.deepEqual(parseNetworkSource(fstype, source), expected, `${fstype} ${source}`);
  }
  for (const fstype of ['ext4', 'btrfs', 'tmpfs', 'fuse', 'fuse.gvfsd-fuse', 'overlay', 'nfsd', 'virtiofs']) {
    assert.equal(isNetworkMount({ fstype }), false, fstype);
  }
});

test('mounts whose calls can hang for good: FUSE, network and automount points', () => {
  const cases = [
    ['fuse', true], ['fuseblk', true], ['fuse.sshfs', true], ['fuse.gvfsd-fuse', true], ['nfs4', true],
    ['cifs', true], ['autofs', true], ['ext4', false], ['tmpfs', false], ['virtiofs', false], ['fusectl', false],
    ['overlay', false],
  ];
  for (const [fstype, expected] of cases) assert.equal(canHang({ fstype }), expected, fstype);
});

test('udev link names decode their \\xNN escapes as UTF-8 bytes', () => {
  const cases = [
    ['plain', 'DATA', 'DATA'],
    ['a space', String.raw`My\x20Disk`, 'My Disk'],
    ['a slash and a backslash', String.raw`a\x2fb\x5cc`, 'a/b\\c'],
    ['kept UTF-8', 'Fotos-Überall', 'Fotos-Überall'],
    ['an escaped UTF-8 sequence', String.raw`caf\xc3\xa9`, 'café'],
    ['upper-case hex, escapes at both ends', String.raw`\x2Amid\x2A`, '*mid*'],
    ['a lone backslash stays', String.raw`x\y\x2`, String.raw`x\y\x2`],
  ];
  for (const [name, encoded, decoded] of cases) assert.equal(decodeUdevName(encoded), decoded, name);
});
