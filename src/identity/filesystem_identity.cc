/*
 * Asks an open mount point for the identity its filesystem type offers: the subvolume UUID on
 * btrfs through an ioctl, the fsid on zfs through fstatfs. ReadFilesystemIdentity picks the reader
 * by exact type name, and each reader fills its one field or leaves it as it was. Nothing is
 * thrown or returned, so a caller sees a failure just as an unchanged field.
 */
#include "identity/filesystem_identity.h"

#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/debug_log.h"

// The kernel writes this record by fixed offsets, so a header with another layout must stop the
// build. The request number carries the size as well: 0x1F8 in 0x81F8943C is 504.
static_assert(sizeof(btrfs_ioctl_get_subvol_info_args) == 504, "btrfs subvolume info record");
static_assert(offsetof(btrfs_ioctl_get_subvol_info_args, name) == 8, "btrfs name offset");
static_assert(offsetof(btrfs_ioctl_get_subvol_info_args, uuid) == 296, "btrfs uuid offset");
static_assert(BTRFS_IOC_GET_SUBVOL_INFO == 0x81F8943CUL, "btrfs subvolume info request");

namespace {

void ReadBtrfsSubvolume(int fd, bool openedAsDirectory, const std::string& path,
                        FilesystemIdentity& identity) {
  // ReadVolumeMetadata opens a non-directory with O_PATH, and such a descriptor does not accept
  // ioctls.
  if (!openedAsDirectory) {
    DebugLog(
        "[LinuxMetadataWorker] skipping directory-only btrfs subvolume ioctl for non-directory "
        "mount %s",
        path.c_str());
    return;
  }
  btrfs_ioctl_get_subvol_info_args info;
  memset(&info, 0, sizeof info);
  if (ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) < 0) {
    // Saved first, because the calls that follow may change errno.
    const int err = errno;
    DebugLog("[LinuxMetadataWorker] BTRFS_IOC_GET_SUBVOL_INFO unavailable for %s: %s", path.c_str(),
             strerror(err));
    return;
  }
  const unsigned char* u = info.uuid;
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
           u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  identity.subvolumeUuid = text;
  // Guarantees an end for the %s below, even if the name fills the array.
  info.name[sizeof info.name - 1] = '\0';
  DebugLog("[LinuxMetadataWorker] btrfs subvolume '%s' (id %llu) uuid %s", info.name,
           static_cast<unsigned long long>(info.treeid), identity.subvolumeUuid.c_str());
}

void ReadZfsFsid(int fd, const std::string& path, FilesystemIdentity& identity) {
  struct statfs stats;
  if (fstatfs(fd, &stats) != 0) {
    const int err = errno;
    DebugLog("[LinuxMetadataWorker] fstatfs failed for %s: %s", path.c_str(), strerror(err));
    return;
  }
  // The halves are signed ints. Going through uint32_t stops a negative low half from spreading
  // its sign over the high one: __val {-1, 1} gives 00000001ffffffff.
  const uint64_t id = (static_cast<uint64_t>(static_cast<uint32_t>(stats.f_fsid.__val[1])) << 32) |
                      static_cast<uint32_t>(stats.f_fsid.__val[0]);
  // Zero is taken as no fsid, and the field stays as it was.
  if (id == 0) return;
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  identity.fsid = text;
  DebugLog("[LinuxMetadataWorker] zfs fsid for %s: %s", path.c_str(), identity.fsid.c_str());
}

}  // namespace

void ReadFilesystemIdentity(int fd, bool openedAsDirectory, const std::string& canonicalPath,
                            const std::string& fstype, FilesystemIdentity& identity) {
  if (fstype == "btrfs") {
    ReadBtrfsSubvolume(fd, openedAsDirectory, canonicalPath, identity);
  } else if (fstype == "zfs") {
    ReadZfsFsid(fd, canonicalPath, identity);
  }
}
