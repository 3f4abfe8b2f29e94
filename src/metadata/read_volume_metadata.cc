/*
 * Measures the filesystem at a mount point and adds what its device and the filesystem itself say
 * of their identity. The path is validated, opened once, and that descriptor serves both the
 * capacity and the filesystem identity, so both describe the same filesystem even if the path is
 * mounted over meanwhile. Failures up to the capacity throw and leave `metadata` untouched.
 */
#include "metadata/read_volume_metadata.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/debug_log.h"
#include "core/error_message.h"
#include "core/file_descriptor.h"
#include "core/fs_exception.h"
#include "core/validate_and_canonicalize_path.h"
#include "identity/block_device_identity.h"
#include "identity/capacity.h"
#include "identity/filesystem_identity.h"

namespace {

// Opens the mount point as a directory, or path-only when it is not one.
FileDescriptor OpenMountPoint(const std::string& path, bool& openedAsDirectory) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  openedAsDirectory = fd.valid();
  if (fd.valid()) return fd;

  int err = errno;
  // A file can be a mount point too, through a bind mount. O_PATH needs no read permission on it
  // and still allows fstatvfs. Other errors, such as EACCES, are not retried.
  if (err == ENOTDIR) {
    fd.reset(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.valid()) return fd;
    // The second open's error replaces ENOTDIR in the message.
    err = errno;
  }
  DebugLog("[LinuxMetadataWorker] open failed for %s: %s (%d)", path.c_str(), strerror(err), err);
  throw Zavolt::FSException(CreatePathErrorMessage("open", path, err));
}

}  // namespace

void ReadVolumeMetadata(const VolumeMetadataOptions& options, VolumeMetadata& metadata) {
  DebugLog("[LinuxMetadataWorker] starting statvfs for %s", options.mountPoint.c_str());

  std::string validationError;
  const std::string path = ValidateAndCanonicalizePath(options.mountPoint, validationError, false);
  // An empty path signals that validation failed, with the reason in validationError.
  if (path.empty()) throw Zavolt::FSException(validationError);
  DebugLog("[LinuxMetadataWorker] Using validated mount point: %s", path.c_str());

  bool openedAsDirectory = false;
  const FileDescriptor fd = OpenMountPoint(path, openedAsDirectory);

  struct statvfs stats;
  if (fstatvfs(fd.get(), &stats) != 0) {
    // Saved before logging, which may change errno before the exception text is built.
    const int err = errno;
    DebugLog("[LinuxMetadataWorker] fstatvfs failed for %s: %s (%d)", path.c_str(), strerror(err),
             err);
    throw Zavolt::FSException(CreatePathErrorMessage("fstatvfs", path, err));
  }
  // May throw on overflow, so it comes before the first write to `metadata`.
  const Capacity capacity = ComputeCapacity(stats);
  metadata.remote = false;
  metadata.size = capacity.size;
  metadata.available = capacity.available;
  metadata.used = capacity.used;
  DebugLog("[LinuxMetadataWorker] %s {size: %.3f GB, available: %.3f GB}",
           options.mountPoint.c_str(), metadata.size / 1e9, metadata.available / 1e9);

  // Without a device, uuid, label and status keep the values they came with.
  if (!options.device.empty()) {
    DebugLog("[LinuxMetadataWorker] getting blkid info for device %s", options.device.c_str());
    BlockDeviceIdentity device;
    ReadBlockDeviceIdentity(options.device, device);
    metadata.uuid = std::move(device.uuid);
    metadata.label = std::move(device.label);
    metadata.status = std::move(device.status);
  }
  FilesystemIdentity filesystem;
  ReadFilesystemIdentity(fd.get(), openedAsDirectory, path, options.fstype, filesystem);
  // Assigned for every fstype, so anything but btrfs or zfs leaves both fields empty.
  metadata.subvolumeUuid = std::move(filesystem.subvolumeUuid);
  metadata.fsid = std::move(filesystem.fsid);
}
