#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mounts/mount_info.h"

// One reading of the mount table, indexed; never changed once made.
class MountTable {
 public:
  // `rootId` is the mount of the process's root directory, as the kernel
  // names it; it may be missing from `entries` (a chroot into a directory
  // of a mount that the table does not show).
  MountTable(std::vector<MountEntry> entries, uint64_t rootId);

  const std::vector<MountEntry>& entries() const { return entries_; }
  uint64_t rootId() const { return rootId_; }
  const MountEntry* ById(uint64_t id) const;

  // The mount a lookup of `path` ends in, as the kernel walks it: from the
  // root's mount (what is mounted over "/" itself is not entered), each
  // longer prefix that is the mount point of a child of the current mount
  // moves to that child and to whatever is stacked on it; of two children on
  // one mount point the later in the table is on top. `path` is absolute and
  // normalised (no ".", "..", or doubled "/"). Null when the walk stays on a
  // mount the table does not show.
  const MountEntry* Find(std::string_view path) const;

  // Whether a lookup of the mount's own mount point reaches it (false for a
  // mount covered by a later one, or for one over "/").
  bool IsVisible(const MountEntry& entry) const;

  // IsVisible of every entry, in table order (1 or 0): worked out once, on
  // the first thread that asks, and shared by all.
  const std::vector<uint8_t>& Visibility() const;

 private:
  // The topmost child of mount `parentId` on `mountPoint` (hash
  // `pointHash`), or null.
  const MountEntry* TopChild(uint64_t parentId, std::string_view mountPoint,
                             uint64_t pointHash) const;
  uint64_t Climb(uint64_t id, std::string_view mountPoint, uint64_t pointHash) const;

  std::vector<MountEntry> entries_;
  uint64_t rootId_;
  std::unordered_map<uint64_t, size_t> byId_;
  // ChildKey(parent id, hash of the mount point) -> index of the topmost
  // child there.
  std::unordered_map<uint64_t, size_t> byParentAndPoint_;
  std::unordered_set<uint64_t> mountPointHashes_;
  struct Lazy {
    std::once_flag once;
    std::vector<uint8_t> visible;
  };
  std::shared_ptr<Lazy> lazy_ = std::make_shared<Lazy>();
};
