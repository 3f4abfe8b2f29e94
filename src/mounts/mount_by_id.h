#pragma once

#include <cstddef>
#include <cstdint>

#include "mounts/mount_info.h"

// A mount as the kernel describes it by its unique 64-bit id (statmount(2),
// Linux 6.8; the source and the filesystem subtype since 6.13): the same
// facts a line of /proc/self/mountinfo shows, read for that one mount at
// the moment of the call, with no table line that a reused 32-bit id could
// make another mount's.

// The statmount request mask this needs, and the answer's layout as Linux
// 6.13 and later write it (the headers of older C libraries lack both).
namespace statmount_abi {
constexpr uint64_t kSbBasic = 0x1;
constexpr uint64_t kMntBasic = 0x2;
constexpr uint64_t kMntRoot = 0x8;
constexpr uint64_t kMntPoint = 0x10;
constexpr uint64_t kFsType = 0x20;
constexpr uint64_t kMntOpts = 0x80;
constexpr uint64_t kFsSubtype = 0x100;
constexpr uint64_t kSbSource = 0x200;
// What a record needs; mount options of the filesystem are asked too, and
// are empty where the kernel leaves them out.
// The mount point is left out for a mount the caller's root does not reach.
constexpr uint64_t kNeeded = kSbBasic | kMntBasic | kMntRoot | kFsType | kSbSource;
constexpr uint64_t kAsked = kNeeded | kMntPoint | kMntOpts | kFsSubtype;

// What statmount(2) and listmount(2) are asked with.
struct Request {  // struct mnt_id_req, MNT_ID_REQ_SIZE_VER0
  uint32_t size;
  uint32_t spare;
  uint64_t mntId;
  uint64_t param;
};

struct Header {  // struct statmount
  uint32_t size;
  uint32_t mntOpts;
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
  uint32_t optNum;
  uint32_t optArray;
  uint32_t optSecNum;
  uint32_t optSecArray;
  uint64_t spare[46];
};
static_assert(sizeof(Header) == 512, "struct statmount is 512 bytes before its strings");
}  // namespace statmount_abi

// Decodes statmount's answer (`size` bytes at `answer`, the header then its
// strings) into the fields a mountinfo line has, unescaped as the table's
// entries are; the mount point is empty for a mount outside the caller's
// root. False when the answer lacks a field a record needs (an older
// kernel) or is malformed; `entry.line` stays empty.
bool DecodeStatMount(const void* answer, size_t size, MountEntry& entry);

// statmount(2) of the mount `uniqueId` in the caller's mount namespace.
// False with `err`: ENOENT for a mount that is gone, detached or in another
// namespace; EPERM for one the caller may not ask about; ENOSYS where the
// kernel cannot say all a record needs (then for good: the caller falls
// back to the table).
// Without `filesystemOptions`, the filesystem's own options are not asked
// (the kernel formats them for each call): `superOptions` then has only
// what the superblock's flags say.
bool MountById(uint64_t uniqueId, MountEntry& entry, int& err, bool filesystemOptions = true);
