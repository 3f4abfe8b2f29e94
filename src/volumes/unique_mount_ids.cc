#include "volumes/unique_mount_ids.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "volumes/mount_info.h"

namespace {

// The system call numbers are the same on every architecture that has them
// in the common table (x86_64, arm64, ...); the headers of older C libraries
// lack them, and the structures, which are defined here as Linux 6.8 has them.
#ifndef SYS_statmount
#define SYS_statmount 457
#endif
#ifndef SYS_listmount
#define SYS_listmount 458
#endif

constexpr uint64_t kListRoot = ~0ULL;  // LSMT_ROOT: the whole namespace
constexpr uint64_t kSuperBasic = 0x1;  // STATMOUNT_SB_BASIC
constexpr uint64_t kMountBasic = 0x2;  // STATMOUNT_MNT_BASIC
constexpr uint64_t kPropagateFrom = 0x4;
constexpr uint64_t kMountRoot = 0x8;
constexpr uint64_t kMountPoint = 0x10;
constexpr uint64_t kFsType = 0x20;
constexpr uint64_t kMountOpts = 0x80;  // Linux 6.11, as the two below
constexpr uint64_t kFsSubtype = 0x100;
constexpr uint64_t kSbSource = 0x200;
constexpr uint64_t kWhole = kSuperBasic | kMountBasic | kPropagateFrom | kMountRoot | kMountPoint |
                            kFsType | kMountOpts | kFsSubtype | kSbSource;
// What a mount's fields need of the answer; a filesystem without options
// or a subtype leaves those out.
constexpr uint64_t kNeeded = kSuperBasic | kMountBasic | kMountRoot | kMountPoint | kFsType;

struct MountIdRequest {  // struct mnt_id_req, MNT_ID_REQ_SIZE_VER0
  uint32_t size;
  uint32_t spare;
  uint64_t mntId;
  uint64_t param;
};

struct StatMount {  // struct statmount (512 bytes before its strings)
  uint32_t size;
  uint32_t mntOpts;  // the strings: offsets into `str`
  uint64_t mask;
  uint32_t sbDevMajor;
  uint32_t sbDevMinor;
  uint64_t sbMagic;
  uint32_t sbFlags;
  uint32_t fsType;
  uint64_t mntId;
  uint64_t mntParentId;
  uint32_t mntIdOld;
  uint32_t mntParentIdOld;
  uint64_t mntAttr;
  uint64_t mntPropagation;
  uint64_t mntPeerGroup;
  uint64_t mntMaster;
  uint64_t propagateFrom;
  uint32_t mntRoot;
  uint32_t mntPoint;
  uint64_t mntNsId;
  uint32_t fsSubtype;
  uint32_t sbSource;
  uint64_t spare2[48];
};  // its strings follow it
static_assert(sizeof(StatMount) == 512, "struct statmount, version 0");

std::atomic<bool> unsupported{false};

}  // namespace

bool ListMountIds(std::vector<uint64_t>& ids, int& err, uint64_t above) {
  ids.clear();
  if (unsupported.load(std::memory_order_relaxed)) {
    err = ENOSYS;
    return false;
  }
  uint64_t after = above;
  uint64_t batch[512];
  while (true) {
    MountIdRequest request = {sizeof(MountIdRequest), 0, kListRoot, after};
    const long n = syscall(SYS_listmount, &request, batch, sizeof(batch) / sizeof(batch[0]), 0);
    if (n < 0) {
      err = errno;
      if (err == ENOSYS || err == EPERM) unsupported.store(true, std::memory_order_relaxed);
      if (err == EPERM) err = ENOSYS;  // a seccomp filter: the same as not there
      return false;
    }
    ids.insert(ids.end(), batch, batch + n);
    if (static_cast<size_t>(n) < sizeof(batch) / sizeof(batch[0])) break;
    after = batch[n - 1];
  }
  return true;
}

bool DescribeMounts(const std::vector<uint64_t>& ids, const std::vector<UniqueMount>& known,
                    std::vector<UniqueMount>& mounts, int& err) {
  std::unordered_map<uint64_t, const UniqueMount*> byUnique;
  byUnique.reserve(known.size());
  for (const UniqueMount& mount : known) byUnique.emplace(mount.unique, &mount);
  mounts.clear();
  mounts.reserve(ids.size());
  for (const uint64_t id : ids) {
    const auto found = byUnique.find(id);
    if (found != byUnique.end()) {
      mounts.push_back(*found->second);
      continue;
    }
    StatMount facts = {};
    MountIdRequest request = {sizeof(MountIdRequest), 0, id, kSuperBasic | kMountBasic};
    if (syscall(SYS_statmount, &request, &facts, sizeof(facts), 0) != 0) {
      if (errno == ENOENT) continue;  // unmounted since it was listed
      err = errno;
      return false;
    }
    UniqueMount mount;
    mount.unique = facts.mntId;
    mount.old = facts.mntIdOld;
    mount.parentOld = facts.mntParentIdOld;
    mount.major = facts.sbDevMajor;
    mount.minor = facts.sbDevMinor;
    mounts.push_back(mount);
  }
  return true;
}

namespace {

// MOUNT_ATTR_* of statmount's mnt_attr, SB_* of its sb_flags and MS_* of
// its mnt_propagation.
constexpr uint64_t kAttrReadOnly = 0x1;
constexpr uint64_t kAttrNoSuid = 0x2;
constexpr uint64_t kAttrNoDev = 0x4;
constexpr uint64_t kAttrNoExec = 0x8;
constexpr uint64_t kAttrAtime = 0x70;
constexpr uint64_t kAttrNoAtime = 0x10;
constexpr uint64_t kAttrNoDirAtime = 0x80;
constexpr uint64_t kAttrIdmap = 0x100000;
constexpr uint64_t kAttrNoSymFollow = 0x200000;
constexpr uint32_t kSbReadOnly = 0x1;
constexpr uint32_t kSbSync = 0x10;
constexpr uint32_t kSbDirSync = 0x80;
constexpr uint32_t kSbLazyTime = 1u << 25;
constexpr uint64_t kShared = 1u << 20;
constexpr uint64_t kSlave = 1u << 19;
constexpr uint64_t kUnbindable = 1u << 17;

// The mount's own flags as /proc/self/mountinfo writes them.
std::string MountOptions(uint64_t attr) {
  std::string options = attr & kAttrReadOnly ? "ro" : "rw";
  if (attr & kAttrNoSuid) options += ",nosuid";
  if (attr & kAttrNoDev) options += ",nodev";
  if (attr & kAttrNoExec) options += ",noexec";
  if ((attr & kAttrAtime) == kAttrNoAtime) options += ",noatime";
  if (attr & kAttrNoDirAtime) options += ",nodiratime";
  if ((attr & kAttrAtime) == 0) options += ",relatime";
  if (attr & kAttrNoSymFollow) options += ",nosymfollow";
  if (attr & kAttrIdmap) options += ",idmapped";
  return options;
}

}  // namespace

bool StatMountEntry(uint64_t unique, MountEntry& entry, int& err) {
  if (unsupported.load(std::memory_order_relaxed)) {
    err = ENOSYS;
    return false;
  }
  thread_local std::vector<uint64_t> buffer(1024);  // 8 KiB, grown for longer strings
  const StatMount* facts = nullptr;
  while (true) {
    MountIdRequest request = {sizeof(MountIdRequest), 0, unique, kWhole};
    if (syscall(SYS_statmount, &request, buffer.data(), buffer.size() * sizeof(uint64_t), 0) == 0) {
      facts = reinterpret_cast<const StatMount*>(buffer.data());
      break;
    }
    err = errno;
    if (err == EOVERFLOW && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (err == ENOSYS || err == EPERM) err = ENOSYS;
    return false;
  }
  if ((facts->mask & kNeeded) != kNeeded || (facts->mask & kSbSource) == 0) {
    err = ENOSYS;  // a kernel before 6.11, which cannot tell the source
    return false;
  }
  const char* strings = reinterpret_cast<const char*>(facts) + sizeof(StatMount);
  const auto text = [&](uint64_t bit, uint32_t offset) {
    return facts->mask & bit ? std::string(strings + offset) : std::string();
  };
  entry.id = facts->mntIdOld;
  entry.parentId = facts->mntParentIdOld;
  entry.major = facts->sbDevMajor;
  entry.minor = facts->sbDevMinor;
  entry.root = text(kMountRoot, facts->mntRoot);
  entry.mountPoint = text(kMountPoint, facts->mntPoint);
  entry.options = MountOptions(facts->mntAttr);
  entry.optionalFields.clear();
  if (facts->mntPropagation & kShared) {
    entry.optionalFields.push_back("shared:" + std::to_string(facts->mntPeerGroup));
  }
  if (facts->mntPropagation & kSlave) {
    entry.optionalFields.push_back("master:" + std::to_string(facts->mntMaster));
    if ((facts->mask & kPropagateFrom) && facts->propagateFrom != 0 &&
        facts->propagateFrom != facts->mntMaster) {
      entry.optionalFields.push_back("propagate_from:" + std::to_string(facts->propagateFrom));
    }
  }
  if (facts->mntPropagation & kUnbindable) entry.optionalFields.push_back("unbindable");
  entry.fstype = text(kFsType, facts->fsType);
  const std::string subtype = text(kFsSubtype, facts->fsSubtype);
  if (!subtype.empty()) entry.fstype += "." + subtype;
  entry.source = text(kSbSource, facts->sbSource);
  entry.superOptions = facts->sbFlags & kSbReadOnly ? "ro" : "rw";
  if (facts->sbFlags & kSbSync) entry.superOptions += ",sync";
  if (facts->sbFlags & kSbDirSync) entry.superOptions += ",dirsync";
  if (facts->sbFlags & kSbLazyTime) entry.superOptions += ",lazytime";
  const std::string options = text(kMountOpts, facts->mntOpts);
  if (!options.empty()) entry.superOptions += "," + UnescapeMountField(options);
  entry.readOnly = (facts->mntAttr & kAttrReadOnly) || (facts->sbFlags & kSbReadOnly);
  entry.line.clear();
  return true;
}
