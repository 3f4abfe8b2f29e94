#pragma once

#include <cstdint>
#include <vector>

// What changed between two lists of the kernel's unique mount ids: the
// mounts gone and the mounts new. A unique id is never given to another
// mount, so an id in both lists is the same mount in both.
struct IdDiff {
  std::vector<uint64_t> gone;   // in `known`, not in `listed`; ascending
  std::vector<uint64_t> fresh;  // in `listed`, not in `known`; ascending
};

// `known` ascending, without repeats; `listed` in any order (listmount's
// is ascending).
IdDiff DiffIds(const std::vector<uint64_t>& known, std::vector<uint64_t> listed);
