#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "volumes/mount_info.h"

// What can be learnt of the block device behind a mount.
struct DeviceFacts {
  // Whether the mount has a device number to look for among udev's links:
  // a block device was found, or the mount's major number is not 0
  // (tmpfs, proc, network filesystems and btrfs have anonymous numbers).
  bool numbered = false;
  dev_t rdev = 0;
  std::string device;     // the node libblkid was asked about; empty if none
  bool readable = false;  // whether this process may read it
  std::string label;      // libblkid's answers, empty when it had none
  std::string uuid;
  std::string status;     // "Blkid warning: ..." when libblkid failed
  std::string udevUuid;   // names of udev's links to the device, as udev
  std::string udevLabel;  // wrote them (\xNN escapes); empty if none
};

// The block device of `mount`: its source when that is a block device under
// /dev (also after its ".." are taken out), else the node sysfs names for
// the mount's device number; then libblkid's UUID and label of it, and
// udev's links where libblkid may not have read it all.
DeviceFacts ReadDeviceFacts(const MountEntry& mount);

// The facts of each mount, by mount id, for one reading of the table:
// failures are kept too, and everything is dropped when the table changes.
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
