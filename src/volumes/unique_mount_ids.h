#pragma once

#include <cstdint>
#include <vector>

// The kernel's 64-bit mount ids, which are never reused (Linux 6.8:
// listmount(2) and statmount(2)), beside the 32-bit ids that
// /proc/self/mountinfo shows and that the kernel hands out again, lowest
// free first, as soon as a mount is gone. Telling mounts apart by the old id
// alone takes an unmount and a new mount on the same directory, which can
// look the same in every field of the table, for no change at all.
struct UniqueMount {
  uint64_t unique = 0;  // never reused
  uint32_t old = 0;     // the id in /proc/self/mountinfo
  uint32_t parentOld = 0;
  uint32_t major = 0;  // the superblock's device
  uint32_t minor = 0;
};

// The unique ids of every mount of the caller's mount namespace, in the
// kernel's order (listmount). False with `err`: ENOSYS (a kernel before 6.8,
// or a filter that refuses the calls), or what listmount said.
// With `above`, only the ids greater than that one (listmount lists them
// in ascending order, and a new mount's id is greater than any before it).
bool ListMountIds(std::vector<uint64_t>& ids, int& err, uint64_t above = 0);

// The mounts of `ids`, as statmount tells them, but for those found in
// `known` (a mount's old id and device never change while it lives, and a
// unique id is never given to another mount). A mount unmounted since it
// was listed is left out. False with `err` when statmount fails otherwise.
bool DescribeMounts(const std::vector<uint64_t>& ids, const std::vector<UniqueMount>& known,
                    std::vector<UniqueMount>& mounts, int& err);
