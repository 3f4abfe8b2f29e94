/*
 * Measures one mount known only by its unique id. The kernel first describes the mount, and its
 * mount point is then measured between two checks that the point still leads to that id. Most
 * filesystems are measured by path, while btrfs and zfs go through one descriptor that also serves
 * to read their identity. A step that fails returns at once through Ended, so the outcome is
 * filled in only after the checks have passed.
 */
#include "probe/watched_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "core/debug_log.h"
#include "core/file_descriptor.h"
#include "identity/filesystem_identity.h"
#include "mounts/mount_by_id.h"
#include "mounts/unique_mount_ids.h"

#ifndef STATX_MNT_ID_UNIQUE
// Lets the code build against headers that lack the flag; whether the running kernel knows it is
// settled by the mask test in UniqueIdAt.
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace {

ProbeOutcome Ended(ProbeOutcome::Kind kind, int err = 0, const char* syscall = "") {
  ProbeOutcome outcome;
  outcome.kind = kind;
  outcome.err = err;
  outcome.syscall = syscall;
  return outcome;
}

// The unique id of the mount `path` (not followed if it is a link) or `fd`
// is on; asks nothing of the filesystem itself.
bool UniqueIdAt(int fd, const char* path, uint64_t& unique, int& err) {
  struct statx stx;
  // An empty path asks about `fd` itself, which statx allows only with AT_EMPTY_PATH; without that
  // flag it fails with ENOENT.
  const int flags = AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW |
                    (path[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (syscall(SYS_statx, fd, path, flags, STATX_MNT_ID_UNIQUE, &stx) != 0) {
    err = errno;
    return false;
  }
  // statx can succeed without having filled in the field asked for. Comparing such a value would
  // make a live mount look gone, so this becomes an error instead.
  if ((stx.stx_mask & STATX_MNT_ID_UNIQUE) == 0) {
    err = ENOSYS;
    return false;
  }
  unique = stx.stx_mnt_id;
  return true;
}

}  // namespace

ProbeOutcome ProbeWatched(const ProbeRequest& request) {
  int err = 0;
  auto entry = std::make_shared<MountEntry>();
  if (!MountById(request.unique, *entry, err)) {
    if (err == ENOENT) return Ended(ProbeOutcome::kGone);
    return Ended(ProbeOutcome::kFailed, err, "statmount");
  }
  if (entry->mountPoint.empty()) return Ended(ProbeOutcome::kGone);  // outside the process root
  // Borrowed from the entry, whose mountPoint must stay unchanged for as long as `path` is used.
  const char* path = entry->mountPoint.c_str();
  uint64_t at = 0;
  if (!UniqueIdAt(AT_FDCWD, path, at, err)) {
    if (err == ENOENT) return Ended(ProbeOutcome::kGone);
    return Ended(ProbeOutcome::kFailed, err, "statx");
  }
  if (at != request.unique) return Ended(ProbeOutcome::kGone);  // covered, or moved since

  ProbeOutcome outcome;
  struct statvfs stats;
  FilesystemIdentity identity;
  if (entry->fstype == "btrfs" || entry->fstype == "zfs") {
    const FileDescriptor fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Ended(ProbeOutcome::kFailed, errno, "open");
    // The mount point may have changed hands between the first check and the open. Once the
    // descriptor itself passes, no later check is needed, since it stays on the mount it was
    // opened on.
    if (!UniqueIdAt(fd.get(), "", at, err)) return Ended(ProbeOutcome::kFailed, err, "statx");
    if (at != request.unique) return Ended(ProbeOutcome::kGone);
    if (fstatvfs(fd.get(), &stats) != 0) return Ended(ProbeOutcome::kFailed, errno, "fstatvfs");
    ReadFilesystemIdentity(fd.get(), true, entry->mountPoint, entry->fstype, identity);
  } else {
    if (statvfs(path, &stats) != 0) return Ended(ProbeOutcome::kFailed, errno, "statvfs");
    // What was measured is the mount named only if the mount point still
    // reaches it: a unique id is never given to another mount.
    if (!UniqueIdAt(AT_FDCWD, path, at, err)) {
      if (err == ENOENT) return Ended(ProbeOutcome::kGone);
      return Ended(ProbeOutcome::kFailed, err, "statx");
    }
    if (at != request.unique) return Ended(ProbeOutcome::kGone);
  }
  try {
    outcome.capacity = ComputeCapacity(stats);
  } catch (const std::exception&) {
    return Ended(ProbeOutcome::kFailed, EOVERFLOW, "statvfs");
  }
  outcome.inodes = static_cast<double>(stats.f_files);
  outcome.inodesFree = static_cast<double>(stats.f_ffree);
  // Only the btrfs and zfs branch fills `identity`; for other filesystems these keep their
  // defaults.
  outcome.subvolumeUuid = identity.subvolumeUuid;
  outcome.fsid = identity.fsid;
  DebugLog("[Probe] watched mount %llu at %s {size: %.3f GB, available: %.3f GB}",
           static_cast<unsigned long long>(request.unique), path, outcome.capacity.size / 1e9,
           outcome.capacity.available / 1e9);
  outcome.device = std::make_shared<const DeviceFacts>(ReadDeviceFacts(*entry));
  outcome.kind = ProbeOutcome::kMeasured;
  outcome.mountId = entry->id;
  // Taken before the move below, which leaves `entry` null. The pointer stays good for as long as
  // kernelMount, or a copy of it, holds the object.
  outcome.mount = entry.get();
  outcome.kernelMount = std::move(entry);
  return outcome;
}
