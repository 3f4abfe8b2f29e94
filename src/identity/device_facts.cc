/*
 * Finds the block device node behind a mount, reads its identity and keeps results per mount.
 * ReadDeviceFacts tries the mount's source, then the node sysfs names, and passes the first block
 * device it finds to ReadDeviceIdentity together with its device number. When permission is
 * refused, udev's record stands in, provided it matches the disk sequence number obtained with the
 * refusal. DeviceFactsCache shares finished facts between threads under one mutex, and its
 * generation ties them to one reading of the mount table.
 */
#include "identity/device_facts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/debug_log.h"
#include "core/kernel.h"
#include "identity/blkid_library.h"
#include "identity/device_identity.h"
#include "identity/udev_record.h"

namespace {

bool IsUnderDev(const std::string& path) { return path.rfind("/dev/", 0) == 0; }

// Writes `rdev` only on success. The number comes from st_rdev, the device the node stands for,
// and not from st_dev, the filesystem the node lies on.
bool BlockDevice(const std::string& path, dev_t& rdev) {
  struct stat st;
  int err = 0;
  if (!StatPath(path.c_str(), st, err) || !S_ISBLK(st.st_mode)) return false;
  rdev = st.st_rdev;
  return true;
}

// "/dev/vda" from /sys/dev/block/254:0/uevent's DEVNAME, or "".
std::string SysfsDeviceNode(uint32_t major, uint32_t minor) {
  const std::string path =
      "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/uevent";
  std::string text;
  int err = 0;
  if (!ReadProcFile(path.c_str(), text, err)) return "";
  // The key must begin a line, so a longer key ending in DEVNAME does not match. In
  // "MAJOR=254\nMINOR=0\nDEVNAME=vda\n" the newline is found at 17, the value starts at 26 and
  // ends at 29, which gives "vda".
  const size_t at = text.rfind("DEVNAME=", 0) == 0 ? 0 : text.find("\nDEVNAME=");
  if (at == std::string::npos) return "";
  const size_t start = at == 0 ? 8 : at + 9;
  const size_t end = text.find('\n', start);
  const std::string name = text.substr(start, end == std::string::npos ? end : end - start);
  return name.empty() ? "" : NormalizePath("/dev/" + name);
}

// udev's record of block device `rdev`, read against its disk sequence
// number now.
UdevIdentity UdevRecordOf(dev_t rdev, uint64_t diskseq) {
  const std::string path =
      "/run/udev/data/b" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  std::string text;
  int err = 0;
  if (diskseq == 0 || !ReadProcFile(path.c_str(), text, err)) return UdevIdentity();
  return ParseUdevRecord(text, diskseq);
}

}  // namespace

DeviceFacts ReadDeviceFacts(const MountEntry& mount) {
  DeviceFacts facts;
  std::vector<std::string> candidates;
  // Both forms are tested because "/dev/../tmp/x" begins with /dev/ yet leads out of it.
  if (IsUnderDev(mount.source) && IsUnderDev(NormalizePath(mount.source))) {
    candidates.push_back(mount.source);
  }
  bool sysfsTried = false;
  // Runs one step past the end on purpose: that step appends the sysfs node and tests it in the
  // same pass. If a source at index 0 is no block device, index 1 adds and tests the node, and
  // index 2 stops because sysfsTried is set.
  for (size_t i = 0; i <= candidates.size(); ++i) {
    if (i == candidates.size()) {
      // Major 0 marks an anonymous device number, which has no block device node to look up.
      if (sysfsTried || mount.major == 0) break;
      sysfsTried = true;  // only when the source is not the device itself
      const std::string node = SysfsDeviceNode(mount.major, mount.minor);
      if (node.empty()) break;
      candidates.push_back(node);
    }
    dev_t rdev = 0;
    if (BlockDevice(candidates[i], rdev)) {
      facts.device = candidates[i];
      facts.rdev = rdev;
      break;
    }
  }
  if (facts.device.empty()) return facts;
  DeviceIdentity identity;
  {
    // The inner block ends the lease once the probe is done; `identity` holds its own strings by
    // then.
    const SystemBlkidLease lease;
    identity = ReadDeviceIdentity(facts.device, facts.rdev, lease.library());
  }
  facts.diskseq = identity.diskseq;
  facts.uuid = identity.uuid;
  facts.label = identity.label;
  facts.status = identity.status;
  facts.identityErr = identity.err;
  facts.identitySyscall = identity.syscall;
  if (identity.err != 0) {
    DebugLog("[Device] %s (diskseq %llu) not read: %s failed: %s (%d)", facts.device.c_str(),
             static_cast<unsigned long long>(identity.diskseq), identity.syscall,
             strerror(identity.err), identity.err);
  } else {
    DebugLog("[Device] %s (diskseq %llu) read: uuid '%s', label '%s'", facts.device.c_str(),
             static_cast<unsigned long long>(identity.diskseq), identity.uuid.c_str(),
             identity.label.c_str());
  }
  // Other errors keep their errno, since udev's record is a substitute just for a device this
  // process may not open. If the record is not current, the permission error stays as well.
  if (identity.err == EACCES || identity.err == EPERM) {
    const UdevIdentity udev = UdevRecordOf(facts.rdev, identity.diskseq);
    if (udev.current) {
      facts.udevUuid = udev.uuid;
      facts.udevLabel = udev.label;
      // The error is cleared because udev answered. `uuid` and `label` stay empty, as udev's
      // escaped names have fields of their own.
      facts.identityErr = 0;
      facts.identitySyscall = "";
      DebugLog("[Device] %s: udev's record of diskseq %llu gives uuid '%s', label '%s'",
               facts.device.c_str(), static_cast<unsigned long long>(identity.diskseq),
               udev.uuid.c_str(), udev.label.c_str());
    }
  }
  return facts;
}

DeviceFactsCache& DeviceFactsCache::Get() {
  static DeviceFactsCache* const cache = new DeviceFactsCache();  // never destroyed
  return *cache;
}

// The pointer is copied under the lock and sysfs is read after releasing it, so a slow read holds
// up no other thread and a Keep that clears the map cannot free these facts. Facts with diskseq 0
// are returned without the device check.
std::shared_ptr<const DeviceFacts> DeviceFactsCache::Find(uint64_t generation, uint64_t mountId) {
  std::shared_ptr<const DeviceFacts> facts;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return nullptr;
    const auto found = byMount_.find(mountId);
    if (found == byMount_.end()) return nullptr;
    facts = found->second;
  }
  // A device whose disk sequence number moved on is another device now.
  if (facts->diskseq != 0 && DiskSequence(facts->rdev) != facts->diskseq) return nullptr;
  return facts;
}

void DeviceFactsCache::Keep(uint64_t generation, uint64_t mountId,
                            std::shared_ptr<const DeviceFacts> facts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A slow reader may finish after the table has changed. With generation_ at 7, a result for 6 is
  // dropped, one for 7 is added, and one for 8 first empties the map.
  if (generation < generation_) return;
  if (generation > generation_) {
    byMount_.clear();
    generation_ = generation;
  }
  byMount_[mountId] = std::move(facts);
}
