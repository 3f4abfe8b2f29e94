#include "volumes/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "diagnostics/debug_log.h"
#include "metadata/file_descriptor.h"
#include "metadata/filesystem_identity.h"
#include "metadata/volume_metadata.h"
#include "volumes/kernel.h"

namespace {

// realpath's own limit on the symbolic links of one path.
constexpr int kMaxLinks = 40;

ProbeOutcome Failed(const std::string& path, int err, const char* syscall) {
  DebugLog("[Probe] %s failed for %s: %s (%d)", syscall, path.c_str(), strerror(err), err);
  ProbeOutcome outcome;
  outcome.kind = ProbeOutcome::kFailed;
  outcome.err = err;
  outcome.syscall = syscall;
  return outcome;
}

bool HasDotComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// The symbolic links of `path` read one at a time, as the kernel would meet
// them, while the path stays on `mountId` by the table's account. Returns
// the onward path at the first link that leads onto another mount; empty
// when none does, or when something is unclear (an error, too many links,
// "." or ".." after what may not be a directory): the kernel then resolves
// the whole path and reports what is wrong as it sees it.
std::string OnwardByLink(const std::string& path, const MountTable& table, uint64_t mountId) {
  std::vector<std::string> rest;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) rest.emplace_back(path, start, end - start);
    start = end + 1;
  }
  const std::string trailing = !path.empty() && path.back() == '/' ? "/" : "";
  std::reverse(rest.begin(), rest.end());  // a stack: next part at the back
  std::string resolved;
  bool mayBeFile = false;
  int links = 0;
  std::vector<char> target(PATH_MAX + 1);
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == "." || part == "..") {
      if (mayBeFile) return "";
      if (part == "..")
        resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string next = resolved + "/" + part;
    const ssize_t n = readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno != EINVAL) return "";
      resolved = next;  // not a link
      mayBeFile = true;
      continue;
    }
    if (++links > kMaxLinks || n > PATH_MAX) return "";
    // A link on procfs (/proc/PID/root, /proc/PID/cwd, /proc/self/fd/N) is
    // not followed by its text: the kernel takes it to the object itself,
    // maybe in another mount namespace, which its text cannot name.
    const MountEntry* holder = table.Find(NormalizePath(next));
    if (holder == nullptr || holder->fstype == "proc") return "";
    const std::string link(target.data(), static_cast<size_t>(n));
    const std::string followed = link[0] == '/' ? link : resolved + "/" + link;
    std::string onward = followed;
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) onward += "/" + *it;
    const MountEntry* there = table.Find(NormalizePath(onward));
    if (there == nullptr || there->id != mountId) return onward + trailing;
    if (link[0] == '/') resolved.clear();
    for (size_t start = link.size(); start > 0;) {
      size_t slash = link.rfind('/', start - 1);
      const size_t from = slash == std::string::npos ? 0 : slash + 1;
      if (start > from) rest.emplace_back(link, from, start - from);
      if (slash == std::string::npos) break;
      start = slash;
    }
    mayBeFile = false;
  }
  return "";
}

// Whether the table's line of the descriptor's mount can be that mount:
// the kernel hands a mount's id to the next mount as soon as it is gone, so
// a reading of the table made before may name another mount by it. The
// device of a directory is its filesystem's; a file's may be another's (an
// overlay's lower layer), and a btrfs subvolume has a device of its own.
bool SameFilesystem(const MountEntry* mount, const DescriptorFacts& facts) {
  if (mount == nullptr) return false;
  if (!S_ISDIR(facts.mode) || mount->fstype == "btrfs") return true;
  return mount->major == facts.devMajor && mount->minor == facts.devMinor;
}

// Opens the path without following it off its mount, when the kernel can.
// -1 with err EXDEV when it would leave the mount.
// When the path is the mount point itself, `rootFacts` is what the kernel
// said of it, and `known` is set.
int OpenFast(const ProbeRequest& request, int& err, bool& known, DescriptorFacts& rootFacts) {
  const std::string& mountPoint = request.mountPoint;
  const bool below = request.path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                     (mountPoint == "/" || request.path.size() == mountPoint.size() ||
                      request.path[mountPoint.size()] == '/');
  if (request.mountId == 0 || !below || HasDotComponent(request.path)) {
    err = EXDEV;
    return -1;
  }
  FileDescriptor root(open(request.mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    err = EXDEV;  // changed since the table was read: resolve the slow way
    return -1;
  }
  DescriptorFacts facts;
  if (!MountIdOf(root.get(), facts, err) || facts.mountId != request.mountId) {
    err = EXDEV;
    return -1;
  }
  size_t skip = request.mountPoint == "/" ? 1 : request.mountPoint.size();
  while (skip < request.path.size() && request.path[skip] == '/') ++skip;
  if (skip >= request.path.size()) {
    known = true;
    rootFacts = facts;
    return root.release();
  }
  return OpenOnSameMount(root.get(), request.path.c_str() + skip, err);
}

}  // namespace

ProbeOutcome Probe(const ProbeRequest& asked) {
  int err = 0;
  std::shared_ptr<const MountSnapshot> snapshot = MountTableCache::Get().Current(err);
  if (!snapshot) return Failed(asked.path, err, "mountinfo");
  ProbeRequest listed;
  if (asked.listed) {
    const MountEntry* entry = snapshot->table.ById(asked.mountId);
    if (entry == nullptr) {
      ProbeOutcome outcome;
      outcome.kind = ProbeOutcome::kGone;
      return outcome;
    }
    listed = asked;
    listed.path = listed.mountPoint = entry->mountPoint;
  }
  const ProbeRequest& request = asked.listed ? listed : asked;
  DebugLog("[Probe] starting for %s on mount %llu", request.path.c_str(),
           static_cast<unsigned long long>(request.mountId));

  bool known = false;
  DescriptorFacts facts;
  FileDescriptor fd(OpenFast(request, err, known, facts));
  if (!fd.valid()) {
    if (err != EXDEV && err != ENOSYS) return Failed(request.path, err, "realpath");
    if (request.mountId != 0) {
      std::string onward = OnwardByLink(request.path, snapshot->table, request.mountId);
      if (!onward.empty()) {
        ProbeOutcome outcome;
        outcome.kind = ProbeOutcome::kOnward;
        outcome.onward = std::move(onward);
        return outcome;
      }
    }
    fd.reset(open(request.path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) return Failed(request.path, errno, "realpath");
  }

  if (!known && !MountIdOf(fd.get(), facts, err)) return Failed(request.path, err, "statx");
  const uint64_t mountId = facts.mountId;
  const mode_t mode = facts.mode;
  if (request.listed && mountId != request.mountId) {
    ProbeOutcome outcome;
    outcome.kind = ProbeOutcome::kGone;
    return outcome;
  }
  const MountEntry* mount = snapshot->table.ById(mountId);
  if (!SameFilesystem(mount, facts)) {
    // Mounted since the table was read (its id may be one the kernel gave
    // another mount before), or in another namespace.
    snapshot = MountTableCache::Get().Refresh(err);
    mount = snapshot ? snapshot->table.ById(mountId) : nullptr;
    if (mount == nullptr) {
      ProbeOutcome outcome;
      outcome.kind = ProbeOutcome::kForeign;
      outcome.mountId = mountId;
      return outcome;
    }
    // Still another mount's line: this one is gone again already.
    if (!SameFilesystem(mount, facts)) {
      if (!request.listed) return Failed(request.path, ENOENT, "statx");
      ProbeOutcome outcome;
      outcome.kind = ProbeOutcome::kGone;
      return outcome;
    }
  }

  // A directory is opened for reading, as measuring it always has been (and
  // the btrfs subvolume of a directory is asked through such a descriptor);
  // anything else is measured through the descriptor that names it, and so
  // is a listed mount point but on btrfs: a listing, like df, needs only to
  // reach each mount.
  const bool directory = S_ISDIR(mode);
  const bool reopen = directory && (!request.listed || mount->fstype == "btrfs");
  FileDescriptor opened;
  if (reopen) {
    opened.reset(openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return Failed(request.path, errno, "open");
  }
  const int measured = reopen ? opened.get() : fd.get();

  ProbeOutcome outcome;
  struct statvfs stats;
  if (fstatvfs(measured, &stats) != 0) return Failed(request.path, errno, "fstatvfs");
  try {
    outcome.capacity = ComputeCapacity(stats);
  } catch (const std::exception&) {
    return Failed(request.path, EOVERFLOW, "fstatvfs");
  }
  DebugLog("[Probe] %s is on mount %llu %s {size: %.3f GB, available: %.3f GB}",
           request.path.c_str(), static_cast<unsigned long long>(mountId),
           mount->mountPoint.c_str(), outcome.capacity.size / 1e9,
           outcome.capacity.available / 1e9);
  outcome.inodes = static_cast<double>(stats.f_files);
  outcome.inodesFree = static_cast<double>(stats.f_ffree);

  VolumeMetadata identity;
  if (mount->fstype == "btrfs" && !directory) {
    // The subvolume of a file is that of the directory holding it.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n > 0 && n <= PATH_MAX) {
      std::string canonical(target.data(), static_cast<size_t>(n));
      canonical.resize(canonical.rfind('/') == 0 ? 1 : canonical.rfind('/'));
      const FileDescriptor parent(open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (parent.valid()) ReadFilesystemIdentity(parent.get(), true, canonical, "btrfs", identity);
    }
  } else {
    ReadFilesystemIdentity(measured, reopen, request.path, mount->fstype, identity);
  }
  outcome.subvolumeUuid = identity.subvolumeUuid;
  outcome.fsid = identity.fsid;

  DeviceFactsCache& devices = DeviceFactsCache::Get();
  outcome.device = devices.Find(snapshot->generation, mountId);
  if (!outcome.device) {
    outcome.device = std::make_shared<const DeviceFacts>(ReadDeviceFacts(*mount));
    devices.Keep(snapshot->generation, mountId, outcome.device);
  }

  outcome.kind = ProbeOutcome::kMeasured;
  outcome.mountId = mountId;
  outcome.snapshot = std::move(snapshot);
  outcome.mount = mount;
  return outcome;
}
