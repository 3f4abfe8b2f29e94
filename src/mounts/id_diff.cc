/*
 * Sorts the new list, drops its repeats and takes the set difference both ways: known {1, 2, 5}
 * and listed {5, 3, 2, 3} give gone {1} and fresh {3}.
 */
#include "mounts/id_diff.h"

#include <algorithm>

IdDiff DiffIds(const std::vector<uint64_t>& known, std::vector<uint64_t> listed) {
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  IdDiff diff;
  std::set_difference(known.begin(), known.end(), listed.begin(), listed.end(),
                      std::back_inserter(diff.gone));
  std::set_difference(listed.begin(), listed.end(), known.begin(), known.end(),
                      std::back_inserter(diff.fresh));
  return diff;
}
