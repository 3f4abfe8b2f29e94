#include "mounts/mount_table.h"

namespace {

// FNV-1a, taken a byte at a time so that every prefix of a path has its
// hash as the walk passes it.
constexpr uint64_t kFnvStart = 14695981039346656037ULL;
inline uint64_t FnvStep(uint64_t hash, char byte) {
  return (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
}
uint64_t Fnv(std::string_view text) {
  uint64_t hash = kFnvStart;
  for (const char byte : text) hash = FnvStep(hash, byte);
  return hash;
}

// The key of the children of mount `parentId` on the mount point whose
// hash is `pointHash`; two pairs may share one, so what it finds is checked.
uint64_t ChildKey(uint64_t parentId, uint64_t pointHash) {
  return pointHash ^ (parentId * 0x9E3779B97F4A7C15ULL);
}

}  // namespace

MountTable::MountTable(std::vector<MountEntry> entries, uint64_t rootId)
    : entries_(std::move(entries)), rootId_(rootId) {
  byId_.reserve(entries_.size());
  byParentAndPoint_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const MountEntry& entry = entries_[i];
    byId_[entry.id] = i;
    if (entry.parentId != entry.id) {
      const uint64_t pointHash = Fnv(entry.mountPoint);
      byParentAndPoint_[ChildKey(entry.parentId, pointHash)] = i;
      mountPointHashes_.insert(pointHash);
    }
  }
}

const MountEntry* MountTable::ById(uint64_t id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : &entries_[found->second];
}

const MountEntry* MountTable::TopChild(uint64_t parentId, std::string_view mountPoint,
                                       uint64_t pointHash) const {
  const auto found = byParentAndPoint_.find(ChildKey(parentId, pointHash));
  if (found == byParentAndPoint_.end()) return nullptr;
  const MountEntry& child = entries_[found->second];
  if (child.parentId == parentId && child.mountPoint == mountPoint) return &child;
  // Another pair with the same key took its place: the later line is on top.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->parentId == parentId && it->id != parentId && it->mountPoint == mountPoint) return &*it;
  }
  return nullptr;
}

uint64_t MountTable::Climb(uint64_t id, std::string_view mountPoint, uint64_t pointHash) const {
  // Each step goes to a later line; the bound only guards against a table
  // whose ids form a cycle.
  for (size_t steps = 0; steps < entries_.size(); ++steps) {
    const MountEntry* next = TopChild(id, mountPoint, pointHash);
    if (next == nullptr) break;
    id = next->id;
  }
  return id;
}

const MountEntry* MountTable::Find(std::string_view path) const {
  // Linear in the path's length: only a prefix that is some mount's mount
  // point (by its hash) is looked up.
  uint64_t current = rootId_;
  uint64_t hash = kFnvStart;
  for (size_t end = 0; end <= path.size(); ++end) {
    if (end > 1 && (end == path.size() || path[end] == '/') && mountPointHashes_.count(hash) != 0) {
      current = Climb(current, path.substr(0, end), hash);
    }
    if (end < path.size()) hash = FnvStep(hash, path[end]);
  }
  return ById(current);
}

bool MountTable::IsVisible(const MountEntry& entry) const {
  return Find(entry.mountPoint) == &entry;
}

const std::vector<uint8_t>& MountTable::Visibility() const {
  std::call_once(lazy_->once, [this] {
    lazy_->visible.reserve(entries_.size());
    for (const MountEntry& entry : entries_) lazy_->visible.push_back(IsVisible(entry) ? 1 : 0);
  });
  return lazy_->visible;
}
