#include "volumes/unique_mount_ids.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <unordered_map>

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
