#pragma once

#include <cstdint>
#include <vector>

// The kernel's 64-bit mount ids, which are never reused (Linux 6.8:
// listmount(2) and statmount(2)), beside the 32-bit ids that
// /proc/self/mountinfo shows and that the kernel hands out again, lowest
// free first, as soon as a mount is gone. Telling mounts apart by the old id
// alone takes an unmount and a new mount on the same directory, which can
// look the same in every field of the table, for no change at all
// (volumes/mount_by_id.h describes one mount by its unique id).

// The unique ids of every mount of the caller's mount namespace, in the
// kernel's order (listmount). False with `err`: ENOSYS (a kernel before 6.8,
// or a filter that refuses the calls), or what listmount said.
// With `above`, only the ids greater than that one (listmount lists them
// in ascending order, and a new mount's id is greater than any before it).
bool ListMountIds(std::vector<uint64_t>& ids, int& err, uint64_t above = 0);
