#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mounts/mount_events.h"
#include "mounts/mount_info.h"

// A mount the watch knows: `key` is the kernel's unique mount id where the
// kernel has unique ids (never reused), and on the table path a number the
// view gives each mount it tells apart by its line (id, device, root, type,
// source, peer group).
struct WatchedMount {
  uint64_t key = 0;
  std::shared_ptr<const MountEntry> entry;
};

struct MountChange {
  enum Kind { kMount, kUnmount, kChange };
  Kind kind = kMount;
  WatchedMount mount;  // kUnmount: as it was last known
};

// Whether two descriptions of a mount say the same.
bool SameFacts(const MountEntry& a, const MountEntry& b);

// What the watch knows of the namespace's mounts, and the readings that
// bring it up to date. Each reading appends the changes it finds to
// `changes` in the order they happened and returns false with `err` when
// the kernel could not be read (what was found until then stays applied).
// No threads and no locks: one thread owns a view.
class MountView {
 public:
  using Known = std::map<uint64_t, std::shared_ptr<const MountEntry>>;
  const Known& known() const { return known_; }

  // Unique ids: the new mounts, by the ids above every one known, at the
  // cost of the new ones only: a mount that lives a few milliseconds is
  // described before it is gone. `listed` says there were some (gone again
  // or not).
  bool ListNew(std::vector<MountChange>& changes, bool& listed, int& err);
  // Unique ids: the whole list, which also names the mounts gone (and one
  // attached long after it was made, by open_tree, below the ids known).
  bool ListAndDiff(std::vector<MountChange>& changes, bool& differ, int& err);
  // Unique ids: the mounts of `suspects` described again, each now a mount
  // gone, changed or new.
  bool Recheck(const std::vector<uint64_t>& suspects, std::vector<MountChange>& changes, int& err);
  // Unique ids: fanotify's mount events, each mount attached described.
  bool Apply(const std::vector<MountEvent>& events, std::vector<MountChange>& changes, int& err);
  // Any kernel: the whole table against the mounts known, unmounts first,
  // then changes, then new mounts, each in table order.
  bool DiffTable(std::vector<MountChange>& changes, int& err);

 private:
  void Found(std::vector<MountChange>& changes, MountChange change);
  bool Update(uint64_t key, bool stacked, std::vector<MountChange>& changes, int& err);
  bool GoneAt(const std::string& point, std::vector<MountChange>& changes, int& err);
  bool Diff(std::vector<uint64_t> ids, std::vector<MountChange>& changes, bool& differ, int& err);

  Known known_;
  // The keys of the mounts known at each mount point.
  std::unordered_map<std::string, std::vector<uint64_t>> atPoint_;
  // The table path: each mount's key by what tells it apart.
  std::unordered_map<std::string, uint64_t> keys_;
  uint64_t nextKey_ = 1;
};
