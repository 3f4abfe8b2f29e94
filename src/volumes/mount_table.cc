/*
 * Answers which mount holds a path, from a fixed list of entries. The constructor indexes them by
 * id and by parent and mount point. Find walks the path down from the root mount, one prefix at a
 * time, and Climb enters whatever is mounted there.
 */
#include "volumes/mount_table.h"

#include <cstring>

namespace {

std::string ChildKey(uint64_t parentId, std::string_view mountPoint) {
  // The id takes a fixed eight bytes, so different pairs cannot share a key.
  std::string key(sizeof parentId, '\0');
  memcpy(&key[0], &parentId, sizeof parentId);
  key.append(mountPoint);
  return key;
}

}  // namespace

MountTable::MountTable(std::vector<MountEntry> entries, uint64_t rootId)
    : entries_(std::move(entries)), rootId_(rootId) {
  byId_.reserve(entries_.size());
  byParentAndPoint_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const MountEntry& entry = entries_[i];
    byId_[entry.id] = i;
    // Indexed, a self-parented entry would make Climb step onto itself.
    if (entry.parentId != entry.id)
      byParentAndPoint_[ChildKey(entry.parentId, entry.mountPoint)] = i;
  }
}

const MountEntry* MountTable::ById(uint64_t id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : &entries_[found->second];
}

uint64_t MountTable::Climb(uint64_t id, std::string_view mountPoint) const {
  // Each step goes to a later line; the bound only guards against a table
  // whose ids form a cycle.
  for (size_t steps = 0; steps < entries_.size(); ++steps) {
    const auto next = byParentAndPoint_.find(ChildKey(id, mountPoint));
    if (next == byParentAndPoint_.end()) break;
    id = entries_[next->second].id;
  }
  return id;
}

const MountEntry* MountTable::Find(std::string_view path) const {
  uint64_t current = rootId_;
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end == path.size() || path[end] == '/') {
      // For "/a/b" Climb is tried at "/a", then at "/a/b"; "/" alone stays on the root mount.
      if (end > 1) current = Climb(current, path.substr(0, end));
    }
  }
  return ById(current);
}

bool MountTable::IsVisible(const MountEntry& entry) const {
  return Find(entry.mountPoint) == &entry;
}
