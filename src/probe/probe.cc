#include "probe/probe.h"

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

#include "core/debug_log.h"
#include "core/file_descriptor.h"
#include "core/kernel.h"
#include "identity/filesystem_identity.h"
#include "mounts/mount_by_id.h"
#include "probe/foreign_probe.h"
#include "probe/watched_probe.h"

namespace {

// realpath's own limit on the symbolic links of one path.
constexpr int kMaxLinks = 40;
// Tries of one probe whose answer may be out of date.
constexpr int kAttempts = 5;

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
// `links` counts the links followed, on earlier turns too; `loop` is set
// when they pass the kernel's limit.
std::string OnwardByLink(const std::string& path, const MountTable& table, uint64_t mountId,
                         int& links, bool& loop) {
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
    if (++links > kMaxLinks) {
      loop = true;
      return "";
    }
    if (n > PATH_MAX) return "";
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

// Whether the kernel's account of a mount and the table's line of it say
// the same of everything a record shows.
bool SameAccount(const MountEntry& line, const MountEntry& kernel) {
  return line.id == kernel.id && line.major == kernel.major && line.minor == kernel.minor &&
         line.readOnly == kernel.readOnly && line.mountPoint == kernel.mountPoint &&
         line.root == kernel.root && line.fstype == kernel.fstype && line.source == kernel.source;
}

ProbeOutcome Outcome(ProbeOutcome::Kind kind) {
  ProbeOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

// The kernel's account of the mount `fd` is on, by its unique id: null
// where the kernel cannot give one (the table then answers), and null with
// `gone` set for a mount that is not in this namespace now (detached since
// it was reached, or another namespace's).
std::shared_ptr<const MountEntry> KernelAccount(int fd, const MountTable& table, uint64_t& unique,
                                                bool& gone) {
  if (!CurrentKernelFeatures().uniqueMountIds) return nullptr;
  int err = 0;
  if (!UniqueMountIdOf(fd, unique, err)) return nullptr;
  auto mount = std::make_shared<MountEntry>();
  if (!MountById(unique, *mount, err)) {
    if (err == ENOSYS) {
      KernelFeatures keep;
      keep.uniqueMountIds = false;
      DisableKernelFeatures(keep);
    }
    gone = err == ENOENT;
    return nullptr;
  }
  if (mount->mountPoint.empty()) {
    // Outside the process root: only the mount of the root itself (a chroot
    // into one of its directories) is reached through a path, at "/".
    if (mount->id != table.rootId()) {
      gone = true;
      return nullptr;
    }
    mount->mountPoint = "/";
  }
  return mount;
}

// Whether `path` leads to the mount `unique` now.
bool StillLeadsTo(const std::string& path, uint64_t unique) {
  const FileDescriptor fd(open(path.c_str(), O_PATH | O_CLOEXEC));
  uint64_t now = 0;
  int err = 0;
  return fd.valid() && UniqueMountIdOf(fd.get(), now, err) && now == unique;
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

// A listed mount measured the short way, where the kernel describes a mount
// by its unique id: its mount point opened (as the reading the call looked
// it up in has it, else the newest), the kernel asked which mount the
// descriptor is on and for its account of that one, and the descriptor
// measured. No reading needs to be current for that: the record is the
// kernel's account of the mount measured. False, with nothing decided,
// whenever anything is not plainly so (the entry not in the reading, the
// mount point not opening, another mount or a moved one there, a btrfs or
// zfs mount, a failure): the full probe then answers. `started` is set once
// the probe is logged.
bool MeasureListed(const ProbeRequest& asked, bool firstTry, ProbeOutcome& outcome, bool& started) {
  if (!CurrentKernelFeatures().uniqueMountIds) return false;
  std::shared_ptr<const MountSnapshot> snapshot =
      firstTry && asked.lookedUp ? asked.lookedUp : MountTableCache::Get().Newest();
  const MountEntry* entry = snapshot ? snapshot->table.ById(asked.mountId) : nullptr;
  if (entry == nullptr) return false;
  const std::string& mountPoint = entry->mountPoint;
  DebugLog("[Probe] starting for %s on mount %llu", mountPoint.c_str(),
           static_cast<unsigned long long>(asked.mountId));
  started = true;
  const FileDescriptor fd(open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  uint64_t unique = 0;
  int err = 0;
  if (!fd.valid() || !UniqueMountIdOf(fd.get(), unique, err)) return false;
  auto kernelMount = std::make_shared<MountEntry>();
  // A listed record shows none of the filesystem's options: they are not asked.
  if (!MountById(unique, *kernelMount, err, false) || kernelMount->id != asked.mountId ||
      kernelMount->mountPoint != mountPoint || kernelMount->fstype == "btrfs" ||
      kernelMount->fstype == "zfs") {
    return false;
  }
  struct statvfs stats;
  if (fstatvfs(fd.get(), &stats) != 0) return false;
  try {
    outcome.capacity = ComputeCapacity(stats);
  } catch (const std::exception&) {
    return false;
  }
  outcome.inodes = static_cast<double>(stats.f_files);
  outcome.inodesFree = static_cast<double>(stats.f_ffree);
  const MountEntry* line = snapshot->table.ById(kernelMount->id);
  const bool inTable = line != nullptr && SameAccount(*line, *kernelMount);
  const MountEntry* mount = inTable ? line : kernelMount.get();
  DebugLog("[Probe] %s is on mount %llu %s {size: %.3f GB, available: %.3f GB}", mountPoint.c_str(),
           static_cast<unsigned long long>(kernelMount->id), mount->mountPoint.c_str(),
           outcome.capacity.size / 1e9, outcome.capacity.available / 1e9);
  DeviceFactsCache& devices = DeviceFactsCache::Get();
  if (inTable) outcome.device = devices.Find(snapshot->generation, kernelMount->id);
  if (!outcome.device) {
    outcome.device = std::make_shared<const DeviceFacts>(ReadDeviceFacts(*mount));
    if (inTable) devices.Keep(snapshot->generation, kernelMount->id, outcome.device);
  }
  outcome.kind = ProbeOutcome::kMeasured;
  outcome.mountId = kernelMount->id;
  outcome.snapshot = std::move(snapshot);
  outcome.mount = mount;
  outcome.inTable = inTable;
  outcome.kernelMount = std::move(kernelMount);
  return true;
}

// One try; the first may measure against the reading the caller looked
// the mount up in. `retry` is set when what was found may be out of date: the
// descriptor's mount is not in the namespace now (a mount detached after
// the path reached it), or, where the kernel cannot describe a mount by its
// unique id, the table changed while the path was measured.
ProbeOutcome ProbeOnce(const ProbeRequest& asked, bool firstTry, bool& retry) {
  bool started = false;
  if (asked.listed) {
    ProbeOutcome measured;
    if (MeasureListed(asked, firstTry, measured, started)) return measured;
  }
  int err = 0;
  std::shared_ptr<const MountSnapshot> snapshot =
      firstTry && asked.lookedUp ? asked.lookedUp : MountTableCache::Get().Current(err);
  if (!snapshot) return Failed(asked.path, err, "mountinfo");
  ProbeRequest listed;
  if (asked.listed) {
    const MountEntry* entry = snapshot->table.ById(asked.mountId);
    if (entry == nullptr) return Outcome(ProbeOutcome::kGone);
    listed = asked;
    listed.path = listed.mountPoint = entry->mountPoint;
  }
  const ProbeRequest& request = asked.listed ? listed : asked;
  if (!started) {
    DebugLog("[Probe] starting for %s on mount %llu", request.path.c_str(),
             static_cast<unsigned long long>(request.mountId));
  }

  bool known = false;
  DescriptorFacts facts;
  FileDescriptor fd(OpenFast(request, err, known, facts));
  // Reached from the mount point the table names, without leaving its mount.
  const bool fromMountPoint = fd.valid();
  if (!fd.valid()) {
    if (err != EXDEV && err != ENOSYS) return Failed(request.path, err, "realpath");
    if (request.mountId != 0) {
      int links = request.links;
      bool loop = false;
      std::string onward =
          OnwardByLink(request.path, snapshot->table, request.mountId, links, loop);
      if (loop) return Failed(request.path, ELOOP, "realpath");
      if (!onward.empty()) {
        ProbeOutcome outcome = Outcome(ProbeOutcome::kOnward);
        outcome.onward = std::move(onward);
        outcome.links = links;
        return outcome;
      }
    }
    fd.reset(open(request.path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) return Failed(request.path, errno, "realpath");
  }

  if (!known && !MountIdOf(fd.get(), facts, err)) return Failed(request.path, err, "statx");
  const uint64_t mountId = facts.mountId;
  if (request.listed && mountId != request.mountId) return Outcome(ProbeOutcome::kGone);

  bool gone = false;
  uint64_t unique = 0;
  std::shared_ptr<const MountEntry> kernelMount =
      KernelAccount(fd.get(), snapshot->table, unique, gone);
  const MountEntry* mount = nullptr;
  bool inTable = true;
  if (gone) {
    retry = true;
    ProbeOutcome outcome = Outcome(ProbeOutcome::kForeign);
    outcome.mountId = mountId;
    return outcome;
  }
  if (kernelMount) {
    // The path led to this mount, and the kernel says where the mount is
    // now: the two hold at one moment only if the mount did not move in
    // between (a path reached from the mount point the table names is
    // still below it; another is resolved again to the same mount).
    if (fromMountPoint ? kernelMount->mountPoint != request.mountPoint
                       : !StillLeadsTo(request.path, unique)) {
      retry = true;
    }
    const MountEntry* line = snapshot->table.ById(kernelMount->id);
    inTable = line != nullptr && SameAccount(*line, *kernelMount);
    mount = inTable ? line : kernelMount.get();
  } else {
    mount = snapshot->table.ById(mountId);
    if (!SameFilesystem(mount, facts)) {
      // Mounted since the table was read (its id may be one the kernel gave
      // another mount before), or in another namespace.
      snapshot = MountTableCache::Get().Refresh(err);
      if (!snapshot) return Failed(request.path, err, "mountinfo");
      mount = snapshot->table.ById(mountId);
      if (mount == nullptr || !SameFilesystem(mount, facts)) {
        retry = true;
        ProbeOutcome outcome = Outcome(mount == nullptr ? ProbeOutcome::kForeign
                                       : request.listed ? ProbeOutcome::kGone
                                                        : ProbeOutcome::kFailed);
        outcome.err = ENOENT;
        outcome.syscall = "statx";
        outcome.mountId = mountId;
        return outcome;
      }
    }
  }

  // Measured through the descriptor that names the path, as statfs(2) by
  // path is: it needs no right on the path itself, only to reach it.
  const bool directory = S_ISDIR(facts.mode);
  ProbeOutcome outcome;
  struct statvfs stats;
  if (fstatvfs(fd.get(), &stats) != 0) return Failed(request.path, errno, "fstatvfs");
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

  // The btrfs subvolume is asked of a directory opened for reading (that of
  // a file is the directory holding it); a caller who may not read it gets
  // the figures without it.
  FilesystemIdentity identity;
  if (mount->fstype == "btrfs") {
    std::string directoryPath = request.path;
    FileDescriptor readable;
    if (directory) {
      readable.reset(openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = readlink(link, target.data(), target.size());
      if (n > 0 && n <= PATH_MAX) {
        directoryPath.assign(target.data(), static_cast<size_t>(n));
        directoryPath.resize(directoryPath.rfind('/') == 0 ? 1 : directoryPath.rfind('/'));
        readable.reset(open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      }
    }
    if (readable.valid())
      ReadFilesystemIdentity(readable.get(), true, directoryPath, "btrfs", identity);
  } else {
    ReadFilesystemIdentity(fd.get(), false, request.path, mount->fstype, identity);
  }
  outcome.subvolumeUuid = identity.subvolumeUuid;
  outcome.fsid = identity.fsid;

  // A table line the kernel's account does not match was never cached for.
  DeviceFactsCache& devices = DeviceFactsCache::Get();
  if (inTable) outcome.device = devices.Find(snapshot->generation, mountId);
  if (!outcome.device) {
    outcome.device = std::make_shared<const DeviceFacts>(ReadDeviceFacts(*mount));
    if (inTable) devices.Keep(snapshot->generation, mountId, outcome.device);
  }
  // Without the kernel's account, the table's line is the mount's only while
  // the table did not change under the measurement.
  if (!kernelMount && !MountTableCache::Get().StillCurrent(*snapshot)) retry = true;

  outcome.kind = ProbeOutcome::kMeasured;
  outcome.mountId = mountId;
  outcome.snapshot = std::move(snapshot);
  outcome.mount = mount;
  outcome.inTable = inTable;
  outcome.kernelMount = std::move(kernelMount);
  return outcome;
}

}  // namespace

ProbeOutcome Probe(const ProbeRequest& request) {
  if (request.foreign) return ForeignProbe(*request.foreign);
  if (request.unique != 0) return ProbeWatched(request);
  // A try that may be out of date is made again. A measurement whose mount
  // changed under it every time is not passed off as one mount's: EAGAIN.
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    ProbeOutcome outcome = ProbeOnce(request, attempt == 1, retry);
    if (!retry) return outcome;
    if (attempt == kAttempts) {
      if (outcome.kind != ProbeOutcome::kMeasured) return outcome;
      return Failed(request.path, EAGAIN, "mountinfo");
    }
    DebugLog("[Probe] %s: the mount changed under the measurement, trying again",
             request.path.c_str());
  }
}
