#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mounts/mount_info.h"
#include "probe/foreign_probe.h"

namespace {

struct Line {
  uint64_t id, parentId;
  const char* mountPoint;
};

struct RootCase {
  const char* name;
  std::vector<Line> lines;
  uint64_t rootId;
};

class ForeignRootIdTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(ForeignRootIdTest, IsTheLastMountOnRootWhoseParentIsOutsideTheTable) {
  std::string text;
  for (const Line& line : GetParam().lines) {
    text += std::to_string(line.id) + " " + std::to_string(line.parentId) + " 0:1 / " +
            line.mountPoint + " rw - tmpfs none rw\n";
  }
  EXPECT_EQ(ForeignRootId(ParseMountInfo(text)), GetParam().rootId);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ForeignRootIdTest,
    ::testing::Values(
        RootCase{"a_host", {{22, 1, "/"}, {23, 22, "/proc"}, {24, 22, "/home"}}, 22},
        RootCase{"root_not_first", {{30, 22, "/proc"}, {22, 1, "/"}}, 22},
        // A mount over "/" itself is mounted on the root mount, whose
        // parent is the one outside.
        RootCase{"mounted_over_root", {{22, 1, "/"}, {40, 22, "/"}}, 22},
        // After pivot_root the new root is a mount of the old tree: its
        // parent is no longer shown.
        RootCase{"pivoted", {{50, 45, "/"}, {51, 50, "/host"}, {52, 51, "/host/proc"}}, 50},
        RootCase{"no_root", {{30, 22, "/proc"}, {31, 22, "/home"}}, 0}, RootCase{"empty", {}, 0}),
    [](const ::testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

}  // namespace
