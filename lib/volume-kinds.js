'use strict';
// What kind of volume a mount is, from the mount table alone: a system volume
// (kernel and pseudo filesystems, and the system's own trees) or a network
// volume (with its host, share and URI taken from the mount source). These
// tables are the one place that decides; the README lists them.

// Filesystems that hold no user data: kernel interfaces and pseudo
// filesystems, wherever they are mounted.
const SYSTEM_FSTYPES = new Set([
  'proc', 'sysfs', 'devtmpfs', 'devpts', 'cgroup', 'cgroup2', 'securityfs', 'debugfs', 'tracefs', 'bpf',
  'pstore', 'configfs', 'fusectl', 'mqueue', 'hugetlbfs', 'efivarfs', 'binfmt_misc', 'autofs', 'nsfs',
  'rpc_pipefs', 'selinuxfs', 'smackfs', 'apparmorfs', 'nfsd', 'usbfs', 'devfs', 'rootfs',
]);

// Mount points of the system's own trees, whatever their filesystem: the
// kernel's trees, the boot partitions (/boot/efi, /boot/firmware, ...) and
// snap's package images, each with everything mounted below them; and the
// runtime directories the kernel and systemd set up. /run itself is one,
// but not all below it: removable media are mounted under /run/media.
const SYSTEM_TREES = ['/proc', '/sys', '/dev', '/boot', '/efi', '/snap', '/run/credentials'];
const SYSTEM_MOUNT_POINTS = [/^\/run$/, /^\/run\/lock$/, /^\/run\/user\/\d+$/];
const SYSTEM_TREE_PREFIXES = SYSTEM_TREES.map((tree) => `${tree}/`);

function isSystemMount({ fstype, mountPoint }) {
  if (SYSTEM_FSTYPES.has(fstype)) return true;
  if (SYSTEM_TREES.some((tree, i) => mountPoint === tree || mountPoint.startsWith(SYSTEM_TREE_PREFIXES[i]))) return true;
  return SYSTEM_MOUNT_POINTS.some((pattern) => pattern.test(mountPoint));
}

// Network filesystems, each with the URI scheme of its source (null where
// there is no usual one). A FUSE filesystem is named "fuse.<program>".
const NETWORK_FSTYPES = new Map([
  ['nfs', 'nfs'], ['nfs4', 'nfs'],
  ['cifs', 'smb'], ['smb3', 'smb'], ['smbfs', 'smb'],
  ['sshfs', 'sftp'], ['fuse.sshfs', 'sftp'],
  ['9p', null], ['ceph', null], ['fuse.ceph', null], ['fuse.ceph-fuse', null],
  ['glusterfs', 'glusterfs'], ['fuse.glusterfs', 'glusterfs'],
  ['davfs', null], ['fuse.davfs2', null], ['afs', null], ['coda', null], ['ncpfs', null], ['lustre', null],
  ['beegfs', null], ['orangefs', null], ['gpfs', null],
  ['fuse.rclone', null], ['fuse.s3fs', null], ['fuse.gcsfuse', null], ['fuse.curlftpfs', null],
]);

function isNetworkMount({ fstype }) {
  return NETWORK_FSTYPES.has(fstype);
}

// A path in a URI: percent-encoded as encodeURI does, and "?" and "#" too,
// which would end the path.
function uriPath(path) {
  return encodeURI(path).replace(/[?#]/g, encodeURIComponent);
}

// An IPv6 address in brackets, its zone's "%" encoded.
function uriHost(host) {
  return host.includes(':') ? `[${host.replace(/%/g, '%25')}]` : host;
}

// The parts of a network mount's source: `remoteHost`, `remoteShare` and
// `uri`, each null when the source does not hold it.
//   //host/share/dir      -> host, "share/dir", smb://host/share/dir
//   host:/export          -> host, "/export", nfs://host/export
//   [fe80::1]:/export     -> "fe80::1", "/export", nfs://[fe80::1]/export
//   user@host:path        -> host, "path", sftp://user@host/~/path (relative to the home directory)
//   mon1:6789,mon2:6789:/ -> "mon1:6789,mon2:6789", "/", no URI (ceph has none)
//   https://host/dav      -> host, "/dav", the source itself
function parseNetworkSource(fstype, source) {
  const none = { remoteHost: null, remoteShare: null, uri: null };
  const scheme = NETWORK_FSTYPES.get(fstype) || null;

  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(source)) {
    try {
      const url = new URL(source);
      const host = url.hostname.replace(/^\[(.*)\]$/, '$1');
      return { remoteHost: host || null, remoteShare: decodeURIComponent(url.pathname) || null, uri: source };
    } catch {
      return none;
    }
  }

  const unc = /^\/\/([^/]+)(?:\/+(.*))?$/s.exec(source);
  if (unc) {
    const [, host, share = ''] = unc;
    const shareName = share.replace(/\/+$/, '');
    return {
      remoteHost: host,
      remoteShare: shareName || null,
      uri: scheme ? `${scheme}://${uriHost(host)}/${uriPath(shareName)}` : null,
    };
  }

  // [user@]host:/path, where the host is everything up to the first ":/"
  // (a ceph monitor list "a:6789,b:6789:/" included), then [user@]host:path
  // with a host that holds no ":". A bracketed host is an IPv6 address. A
  // host has no "/", so a plain path (or a 9p tag) is not taken for one.
  const hostPath = /^(?:([^@/:]+)@)?(\[[^\]/]+\]|[^/@[\]]+?):(\/.*)$/s.exec(source) ||
    /^(?:([^@/:]+)@)?(\[[^\]/]+\]|[^/@:[\]]+):(.*)$/s.exec(source);
  if (hostPath) {
    const [, user, rawHost, share] = hostPath;
    const host = rawHost.replace(/^\[(.*)\]$/, '$1');
    let uri = null;
    if (scheme) {
      const authority = `${user ? `${user}@` : ''}${uriHost(host)}`;
      // sftp paths without a leading "/" are relative to the home directory.
      const where = share.startsWith('/') ? share : `/${scheme === 'sftp' ? `~${share ? '/' : ''}` : ''}${share}`;
      uri = `${scheme}://${authority}${uriPath(where)}`;
    }
    return { remoteHost: host, remoteShare: share || null, uri };
  }

  return { ...none, remoteShare: source && source !== 'none' ? source : null };
}

// Mounts whose system calls can hang for good, beyond any kill: FUSE and
// network mounts whose server is gone, and an automount point, which mounts
// whatever it was told to (often a network share) when it is touched.
function canHang(mount) {
  const { fstype } = mount;
  return fstype === 'fuse' || fstype === 'fuseblk' || fstype.startsWith('fuse.') || fstype === 'autofs' ||
    isNetworkMount(mount);
}

module.exports = { isSystemMount, isNetworkMount, parseNetworkSource, canHang };
