#include "probe/foreign_probe.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/debug_log.h"
#include "core/file_descriptor.h"
#include "core/kernel.h"
#include "identity/device_facts.h"
#include "identity/filesystem_identity.h"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace {

ProbeOutcome Failed(const std::string& path, int err, const char* syscall) {
  DebugLog("[ForeignProbe] %s failed for %s: %s (%d)", syscall, path.c_str(), strerror(err), err);
  ProbeOutcome outcome;
  outcome.kind = ProbeOutcome::kFailed;
  outcome.err = err;
  outcome.syscall = syscall;
  return outcome;
}

ProbeOutcome Gone() {
  ProbeOutcome outcome;
  outcome.kind = ProbeOutcome::kGone;
  return outcome;
}

// openat2(rootfd, path, O_PATH, RESOLVE_IN_ROOT): `path` resolved as if
// rootfd were "/", so that no link below it leads out. -1 with `err`; ENOSYS
// when the kernel has no openat2.
int OpenInRoot(int rootfd, const char* path, int& err) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, rootfd, path, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  err = errno;
  return -1;
}

// The mount point below the root: the table's mount points are the paths
// the kernel resolved, without links, so where openat2 is missing the plain
// path below the root reaches the same place.
int OpenMountPoint(const ForeignMount& foreign, int& err) {
  const FileDescriptor root(open(foreign.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    err = errno;
    return -1;
  }
  const std::string& mountPoint = foreign.entry.mountPoint;
  const std::string relative = mountPoint == "/" ? "." : mountPoint.substr(1);
  const int fd = OpenInRoot(root.get(), relative.c_str(), err);
  if (fd >= 0 || err != ENOSYS) return fd;
  const int plain = openat(root.get(), relative.c_str(), O_PATH | O_CLOEXEC);
  if (plain < 0) err = errno;
  return plain;
}

// Whether the descriptor is on the entry's mount: by its id where the ids
// are the table's, else by the device (a btrfs subvolume has a device of
// its own, which the table does not show).
bool OnEntry(const ForeignMount& foreign, const DescriptorFacts& facts) {
  if (foreign.byMountId) return facts.mountId == foreign.entry.id;
  if (foreign.entry.fstype == "btrfs") return true;
  return facts.devMajor == foreign.entry.major && facts.devMinor == foreign.entry.minor;
}

}  // namespace

ProbeOutcome ForeignProbe(const ForeignMount& foreign) {
  const MountEntry& entry = foreign.entry;
  const std::string shown = foreign.root + (entry.mountPoint == "/" ? "" : entry.mountPoint);
  DebugLog("[ForeignProbe] starting for %s", shown.c_str());
  int err = 0;
  const FileDescriptor fd(OpenMountPoint(foreign, err));
  if (!fd.valid()) {
    if (err == ENOENT || err == ENOTDIR) return Gone();
    return Failed(shown, err, "open");
  }
  DescriptorFacts facts;
  if (!MountIdOf(fd.get(), facts, err)) return Failed(shown, err, "statx");
  if (!S_ISDIR(facts.mode) || !OnEntry(foreign, facts)) return Gone();

  // As a listed mount of the process's own table: through the descriptor
  // that reaches it, and opened for reading on btrfs to ask its subvolume.
  const bool reopen = entry.fstype == "btrfs";
  FileDescriptor opened;
  if (reopen) {
    opened.reset(openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return Failed(shown, errno, "open");
  }
  const int measured = reopen ? opened.get() : fd.get();

  ProbeOutcome outcome;
  struct statvfs stats;
  if (fstatvfs(measured, &stats) != 0) return Failed(shown, errno, "fstatvfs");
  try {
    outcome.capacity = ComputeCapacity(stats);
  } catch (const std::exception&) {
    return Failed(shown, EOVERFLOW, "fstatvfs");
  }
  outcome.inodes = static_cast<double>(stats.f_files);
  outcome.inodesFree = static_cast<double>(stats.f_ffree);
  FilesystemIdentity identity;
  ReadFilesystemIdentity(measured, reopen, shown, entry.fstype, identity);
  outcome.subvolumeUuid = identity.subvolumeUuid;
  outcome.fsid = identity.fsid;
  outcome.device = std::make_shared<const DeviceFacts>(ReadDeviceFacts(entry));
  outcome.kind = ProbeOutcome::kMeasured;
  // The record's mount is the table's entry, as the caller gave it.
  outcome.kernelMount = std::make_shared<const MountEntry>(entry);
  outcome.mount = outcome.kernelMount.get();
  outcome.mountId = facts.mountId;
  DebugLog("[ForeignProbe] %s measured {size: %.3f GB, available: %.3f GB}", shown.c_str(),
           outcome.capacity.size / 1e9, outcome.capacity.available / 1e9);
  return outcome;
}

uint64_t ForeignRootId(const std::vector<MountEntry>& entries) {
  std::unordered_set<uint64_t> ids;
  for (const MountEntry& entry : entries) ids.insert(entry.id);
  uint64_t root = 0;
  for (const MountEntry& entry : entries) {
    if (entry.mountPoint == "/" && ids.count(entry.parentId) == 0) root = entry.id;
  }
  return root;
}
