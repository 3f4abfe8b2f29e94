#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mounts/mount_info.h"

// What can be learnt of the block device behind a mount, as it is now.
struct DeviceFacts {
  dev_t rdev = 0;
  std::string device;    // the node that was read; empty if none
  uint64_t diskseq = 0;  // the device's disk sequence number then; 0 unknown
  std::string label;     // read from the device, empty when it has none
  std::string uuid;
  int identityErr = 0;               // why the device could not be read (errno of
  const char* identitySyscall = "";  // identitySyscall on `device`), or 0
  std::string status;                // "Blkid warning: ..." when libblkid cannot probe
  std::string udevUuid;              // where this process may not open the device:
  std::string udevLabel;             // udev's names for it (\xNN escapes), when its
                                     // record is of the device as it is now
};

// The block device of `mount`: its source when that is a block device under
// /dev (also after its ".." are taken out), else the node sysfs names for
// the mount's device number; then its UUID and label read from the device
// itself, or from udev's record of it where this process may not open it.
DeviceFacts ReadDeviceFacts(const MountEntry& mount);

// The facts of each mount, by mount id, for one reading of the table, while
// the kernel shows the same device: the same dev_t with the same disk
// sequence number (a loop device gets a new one on every attach). Failures
// are kept too; everything is dropped when the table changes.
class DeviceFactsCache {
 public:
  static DeviceFactsCache& Get();
  std::shared_ptr<const DeviceFacts> Find(uint64_t generation, uint64_t mountId);
  void Keep(uint64_t generation, uint64_t mountId, std::shared_ptr<const DeviceFacts> facts);

 private:
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<const DeviceFacts>> byMount_;
};
