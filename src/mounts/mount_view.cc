/*
 * Keeps the set of mounts known so far and turns each new look at the system into unmounts,
 * changes and new mounts against it. known_ maps a key to the entry last reported and atPoint_ a
 * mount point to the keys on it; Found updates both as it appends a change, so the set matches
 * what was reported. With unique ids the kernel's id is the key and mounts are described one by
 * one, from lists or events. DiffTable reads the text table instead and numbers the mounts itself.
 * When a call fails, changes found before the failure stay in the set and in `changes`.
 */
#include "mounts/mount_view.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/kernel.h"
#include "mounts/id_diff.h"
#include "mounts/mount_by_id.h"
#include "mounts/unique_mount_ids.h"

// `line` is not compared: entries from MountById leave it empty, and the parsed fields carry the
// facts.
bool SameFacts(const MountEntry& a, const MountEntry& b) {
  return a.id == b.id && a.parentId == b.parentId && a.major == b.major && a.minor == b.minor &&
         a.root == b.root && a.mountPoint == b.mountPoint && a.options == b.options &&
         a.optionalFields == b.optionalFields && a.fstype == b.fstype && a.source == b.source &&
         a.superOptions == b.superOptions && a.readOnly == b.readOnly;
}

namespace {

const char kMountInfo[] = "/proc/self/mountinfo";

// What tells a mount apart in the table where there are no unique ids.
std::string TableKey(const MountEntry& entry) {
  // The peer group helps to tell apart two mounts that had the same id one after the other.
  // Parent, mount point and options stay out of the key, so a move or a remount is a change of the
  // same mount, not an unmount and a new one.
  std::string peer;
  for (const std::string& field : entry.optionalFields) {
    if (field.rfind("shared:", 0) == 0) peer = field;
  }
  std::string key = std::to_string(entry.id) + ' ' + std::to_string(entry.major) + ':' +
                    std::to_string(entry.minor);
  const std::string* parts[] = {&entry.root, &entry.fstype, &entry.source, &peer};
  for (const std::string* part : parts) {
    // The null byte keeps neighbouring parts apart: "a" and "bc" must not give the same key as
    // "ab" and "c".
    key += '\0';
    key += *part;
  }
  return key;
}

bool Describe(uint64_t id, std::shared_ptr<const MountEntry>& described, int& err) {
  auto entry = std::make_shared<MountEntry>();
  if (!MountById(id, *entry, err)) return false;
  if (entry->mountPoint.empty()) {
    err = ENOENT;  // outside the process root: not in its table either
    return false;
  }
  described = std::move(entry);
  return true;
}

MountChange Change(MountChange::Kind kind, uint64_t key, std::shared_ptr<const MountEntry> entry) {
  MountChange change;
  change.kind = kind;
  change.mount.key = key;
  change.mount.entry = std::move(entry);
  return change;
}

}  // namespace

// Takes a known mount off its old mount point before it is entered under the present one, so a
// change that moves a mount leaves no stale key behind. The point's list is dropped when its last
// key goes. The key is copied first because `change` is moved away at the end.
void MountView::Found(std::vector<MountChange>& changes, MountChange change) {
  const uint64_t key = change.mount.key;
  const auto was = known_.find(key);
  if (was != known_.end()) {
    std::vector<uint64_t>& there = atPoint_[was->second->mountPoint];
    there.erase(std::remove(there.begin(), there.end(), key), there.end());
    if (there.empty()) atPoint_.erase(was->second->mountPoint);
  }
  if (change.kind == MountChange::kUnmount) {
    known_.erase(key);
  } else {
    known_[key] = change.mount.entry;
    atPoint_[change.mount.entry->mountPoint].push_back(key);
  }
  changes.push_back(std::move(change));
}

// Before a new mount on `point`: the unmount of each mount known there
// that is gone, so that the events of one mount point keep their order
// while the whole list is not read yet.
bool MountView::GoneAt(const std::string& point, std::vector<MountChange>& changes, int& err) {
  const auto there = atPoint_.find(point);
  if (there == atPoint_.end()) return true;
  // A copy, because Found removes keys from the list in atPoint_ and erases the list itself once
  // it is empty.
  const std::vector<uint64_t> stacked = there->second;
  for (const uint64_t key : stacked) {
    MountEntry now;
    if (MountById(key, now, err)) continue;
    if (err != ENOENT) return false;
    Found(changes, Change(MountChange::kUnmount, key, known_[key]));
  }
  err = 0;
  return true;
}

// Unique paths: the mounts of `ids` (the namespace's now) against those
// known: unmounts first, then new mounts, each in the kernel's order.
bool MountView::Diff(std::vector<uint64_t> ids, std::vector<MountChange>& changes, bool& differ,
                     int& err) {
  std::vector<uint64_t> keys;
  keys.reserve(known_.size());
  // Collected before anything is reported, as Found erases from known_.
  for (const auto& [key, entry] : known_) keys.push_back(key);
  const auto [gone, fresh] = DiffIds(keys, std::move(ids));
  // Set from the ids alone: a fresh id counts even if its mount turns out to be gone when it is
  // described, and then no change is added for it.
  differ = !gone.empty() || !fresh.empty();
  for (const uint64_t key : gone) Found(changes, Change(MountChange::kUnmount, key, known_[key]));
  for (const uint64_t key : fresh) {
    std::shared_ptr<const MountEntry> entry;
    if (Describe(key, entry, err)) {
      Found(changes, Change(MountChange::kMount, key, std::move(entry)));
    } else if (err != ENOENT) {
      return false;  // ENOENT: unmounted again already
    }
  }
  err = 0;
  return true;
}

bool MountView::ListNew(std::vector<MountChange>& changes, bool& listed, int& err) {
  std::vector<uint64_t> ids;
  // Later mounts get larger unique ids, and known_ is sorted by key, so its last key is where new
  // ones begin: with 40, 41 and 57 known, the list is asked for from 57. A remount or an unmount
  // does not show here.
  const uint64_t above = known_.empty() ? 0 : known_.rbegin()->first;
  if (!ListMountIds(ids, err, above)) return false;
  listed = !ids.empty();
  for (const uint64_t key : ids) {
    std::shared_ptr<const MountEntry> entry;
    if (Describe(key, entry, err)) {
      if (!GoneAt(entry->mountPoint, changes, err)) return false;
      Found(changes, Change(MountChange::kMount, key, std::move(entry)));
    } else if (err != ENOENT) {
      return false;
    }
  }
  err = 0;
  return true;
}

bool MountView::ListAndDiff(std::vector<MountChange>& changes, bool& differ, int& err) {
  // New mounts are reported first from the short list; the full list then finds the unmounts and
  // whatever was mounted in between. `listed` has to be joined to `differ`, because the mounts
  // ListNew made known are no longer new to Diff.
  bool listed = false;
  if (!ListNew(changes, listed, err)) return false;
  std::vector<uint64_t> ids;
  if (!ListMountIds(ids, err)) return false;
  if (!Diff(std::move(ids), changes, differ, err)) return false;
  differ = differ || listed;
  return true;
}

bool MountView::Recheck(const std::vector<uint64_t>& suspects, std::vector<MountChange>& changes,
                        int& err) {
  // Describes each suspect again, since a remount keeps its id and comparing lists of ids cannot
  // show it.
  for (const uint64_t key : suspects) {
    if (!Update(key, true, changes, err)) return false;
  }
  err = 0;
  return true;
}

// The mount `key` described again: gone, changed or new (new after the
// unmount of those gone from its mount point, when `stacked`).
bool MountView::Update(uint64_t key, bool stacked, std::vector<MountChange>& changes, int& err) {
  const auto was = known_.find(key);
  std::shared_ptr<const MountEntry> now;
  if (!Describe(key, now, err)) {
    if (err != ENOENT) return false;
    // Gone, or gone again already (its detach event follows).
    if (was != known_.end()) Found(changes, Change(MountChange::kUnmount, key, was->second));
    // `err` is still ENOENT here although the call succeeded; Recheck and Apply set it to 0 when
    // they finish.
    return true;
  }
  if (was == known_.end()) {
    if (stacked && !GoneAt(now->mountPoint, changes, err)) return false;
    Found(changes, Change(MountChange::kMount, key, std::move(now)));
  } else if (!SameFacts(*was->second, *now)) {
    Found(changes, Change(MountChange::kChange, key, std::move(now)));
  }
  return true;
}

bool MountView::DiffTable(std::vector<MountChange>& changes, int& err) {
  std::string text;
  if (!ReadProcFile(kMountInfo, text, err)) return false;
  // Changes and new mounts are held back until the table is read through, so that unmounts can be
  // reported first: a mount replaced at the same place is then seen to go before its successor
  // comes.
  std::vector<MountChange> changed;
  std::vector<MountChange> mounted;
  std::unordered_set<uint64_t> seen;
  std::unordered_map<std::string, uint64_t> keysNow;
  for (MountEntry& line : ParseMountInfo(text)) {
    // Taken before the line is moved into its entry, which empties the strings the key is made
    // from.
    std::string identity = TableKey(line);
    auto entry = std::make_shared<const MountEntry>(std::move(line));
    const auto found = keys_.find(identity);
    if (found == keys_.end() || seen.count(found->second) != 0) {
      const uint64_t key = nextKey_++;
      keysNow.emplace(std::move(identity), key);
      seen.insert(key);
      mounted.push_back(Change(MountChange::kMount, key, std::move(entry)));
      continue;
    }
    const uint64_t key = found->second;
    seen.insert(key);
    keysNow.emplace(std::move(identity), key);
    // Each key in keys_ was reported as a mount by an earlier call, so known_ has its entry.
    if (!SameFacts(*known_[key], *entry)) {
      changed.push_back(Change(MountChange::kChange, key, std::move(entry)));
    }
  }
  // Keys are gathered first because reporting an unmount erases from the map being walked.
  std::vector<uint64_t> gone;
  for (const auto& [key, entry] : known_) {
    if (seen.count(key) == 0) gone.push_back(key);
  }
  for (const uint64_t key : gone) Found(changes, Change(MountChange::kUnmount, key, known_[key]));
  for (auto& change : changed) Found(changes, std::move(change));
  for (auto& change : mounted) Found(changes, std::move(change));
  // Replaced as a whole, so identities absent from this reading are forgotten together with their
  // mounts.
  keys_ = std::move(keysNow);
  return true;
}

bool MountView::Apply(const std::vector<MountEvent>& events, std::vector<MountChange>& changes,
                      int& err) {
  for (const MountEvent& event : events) {
    if (event.attach) {
      // Not `stacked`: detached mounts have events of their own in the queue, so the others on
      // that mount point need not be asked about.
      if (!Update(event.id, false, changes, err)) return false;
      continue;
    }
    const auto was = known_.find(event.id);
    // A detach of a mount not known adds nothing, for instance when its attach event came after it
    // was gone and Update found nothing to describe.
    if (was != known_.end()) Found(changes, Change(MountChange::kUnmount, event.id, was->second));
  }
  err = 0;
  return true;
}
