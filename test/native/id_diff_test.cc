/*
 * Checks DiffIds, which compares the mount ids known so far with a new listing and tells which are
 * gone and which are fresh. The cases are plain id lists, so no mount is made.
 */
#include "mounts/id_diff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "scenario_name.h"

namespace {

using Ids = std::vector<uint64_t>;

struct Case {
  std::string name;
  Ids known;
  Ids listed;
  Ids gone;
  Ids fresh;
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class DiffIdsTest : public testing::TestWithParam<Case> {};

TEST_P(DiffIdsTest, GoneAndFresh) {
  const Case& c = GetParam();
  const IdDiff diff = DiffIds(c.known, c.listed);
  EXPECT_EQ(diff.gone, c.gone);
  EXPECT_EQ(diff.fresh, c.fresh);
}

// In the last case 5 is in both lists, 7 is missing from the listing and 9 is new: 9 is reported
// once although it is listed twice, and the listing need not be sorted.
const Case kCases[] = {
    {"nothing", {}, {}, {}, {}},
    {"the first list", {}, {5, 7}, {}, {5, 7}},
    {"unchanged", {5, 7, 9}, {5, 7, 9}, {}, {}},
    {"a new mount, above every id known", {5, 7}, {5, 7, 12}, {}, {12}},
    {"a mount gone from the middle", {5, 7, 9}, {5, 9}, {7}, {}},
    {"an unmount and a new mount on its directory", {5, 7}, {5, 8}, {7}, {8}},
    {"a mount made before others and attached after them by open_tree", {5, 9}, {5, 7, 9}, {}, {7}},
    {"every mount gone", {5, 7}, {}, {5, 7}, {}},
    {"a list in another order, with a repeat", {5, 7}, {9, 5, 9}, {7}, {9}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, DiffIdsTest, testing::ValuesIn(kCases), ScenarioTestName());

}  // namespace
