/*
 * Works out which block device is behind a mount and gathers what can be learnt of it. A device
 * node comes from the mount's source or, failing that, from sysfs by device number; the node is
 * asked for its label and UUID, and udev's link directories are searched when those answers are
 * incomplete. The cache reads nothing itself: Find gives null on a miss, and Keep stores what its
 * caller has read, for one generation of the table at a time.
 */
#include "volumes/device_facts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "metadata/block_device_identity.h"
#include "metadata/volume_metadata.h"
#include "volumes/kernel.h"

namespace {

bool IsUnderDev(const std::string& path) { return path.rfind("/dev/", 0) == 0; }

// Sets `rdev` only on success. It takes st_rdev, the device the node stands for, and not st_dev,
// the filesystem that holds the node.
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
  // The key counts only at the start of a line, so a longer key that ends in DEVNAME is not taken
  // for it.
  const size_t at = text.rfind("DEVNAME=", 0) == 0 ? 0 : text.find("\nDEVNAME=");
  if (at == std::string::npos) return "";
  // The 9 skips the newline as well as the key. In "MAJOR=254\nMINOR=0\nDEVNAME=vda\n" the match
  // is at 17, the value starts at 26 and ends at 29, which gives "vda".
  const size_t start = at == 0 ? 8 : at + 9;
  const size_t end = text.find('\n', start);
  const std::string name = text.substr(start, end == std::string::npos ? end : end - start);
  return name.empty() ? "" : NormalizePath("/dev/" + name);
}

// The first name in `dir`, in byte order, of a link to block device `rdev`.
std::string UdevLink(const char* dir, dev_t rdev) {
  DIR* stream = opendir(dir);
  if (stream == nullptr) return "";  // no udev, or no such links
  std::vector<std::string> names;
  while (const dirent* entry = readdir(stream)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(stream);
  // readdir promises no order; sorting makes the choice repeatable when several links lead to one
  // device.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    dev_t target = 0;
    if (BlockDevice(std::string(dir) + "/" + name, target) && target == rdev) return name;
  }
  return "";
}

}  // namespace

DeviceFacts ReadDeviceFacts(const MountEntry& mount) {
  DeviceFacts facts;
  std::vector<std::string> candidates;
  if (IsUnderDev(mount.source) && IsUnderDev(NormalizePath(mount.source))) {
    candidates.push_back(mount.source);
  }
  bool sysfsTried = false;
  // The bound is `<=` because the turn past the last candidate is the one that adds the sysfs node
  // and tries it at once. With a source that is no block device, turn 0 tries the source, turn 1
  // the sysfs node, and turn 2 ends the loop.
  for (size_t i = 0; i <= candidates.size(); ++i) {
    if (i == candidates.size()) {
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
  // Even without a usable node, the mount's own number is enough to compare udev's links against.
  if (facts.device.empty() && mount.major != 0) facts.rdev = makedev(mount.major, mount.minor);
  facts.numbered = !facts.device.empty() || mount.major != 0;
  if (!facts.device.empty()) {
    facts.readable = access(facts.device.c_str(), R_OK) == 0;
    VolumeMetadata identity;
    ReadBlockDeviceIdentity(facts.device, identity);
    facts.label = identity.label;
    facts.uuid = identity.uuid;
    facts.status = identity.status;
  }
  // One missing answer is enough to search both directories, so a readable device with a UUID but
  // no label is looked up too.
  if (facts.numbered && !(facts.readable && !facts.uuid.empty() && !facts.label.empty())) {
    facts.udevUuid = UdevLink("/dev/disk/by-uuid", facts.rdev);
    facts.udevLabel = UdevLink("/dev/disk/by-label", facts.rdev);
  }
  return facts;
}

DeviceFactsCache& DeviceFactsCache::Get() {
  static DeviceFactsCache* const cache = new DeviceFactsCache();  // never destroyed
  return *cache;
}

std::shared_ptr<const DeviceFacts> DeviceFactsCache::Find(uint64_t generation, uint64_t mountId) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return nullptr;
  const auto found = byMount_.find(mountId);
  return found == byMount_.end() ? nullptr : found->second;
}

// A slow reader may arrive with facts from an older table, and these are dropped. With generation
// 7 held, a Keep for 6 is ignored and one for 8 empties the map first, since the kernel can reuse
// a mount id.
void DeviceFactsCache::Keep(uint64_t generation, uint64_t mountId,
                            std::shared_ptr<const DeviceFacts> facts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (generation < generation_) return;
  if (generation > generation_) {
    byMount_.clear();
    generation_ = generation;
  }
  byMount_[mountId] = std::move(facts);
}
