/*
 * Checks lookups in a MountTable built from small mount lists. Table prints each list as mountinfo
 * text and parses it with ParseMountInfo, so the mount points pass through the real unescaping
 * before the table takes the entries. Find maps a path to the mount that holds it, ById maps an id
 * to its entry, and IsVisible says whether a mount can still be reached from the root id.
 * NormalizePath is checked on its own, as text in and text out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel.h"
#include "mounts/mount_info.h"
#include "mounts/mount_table.h"
#include "scenario_name.h"

namespace {

struct Mount {
  uint64_t id, parentId;
  const char* mountPoint;  // escaped, as in the file
};

// The table as the kernel would print it, one line per mount in order.
MountTable Table(const std::vector<Mount>& mounts, uint64_t rootId) {
  // {2, 1, "/mnt"} becomes `2 1 0:2 / /mnt rw - tmpfs none rw`. The id doubles as the minor
  // number, which gives mounts with different ids different devices.
  std::string text;
  for (const Mount& m : mounts) {
    text += std::to_string(m.id) + " " + std::to_string(m.parentId) + " 0:" + std::to_string(m.id) +
            " / " + m.mountPoint + " rw - tmpfs none rw\n";
  }
  std::vector<MountEntry> entries = ParseMountInfo(text);
  // A line the parser skipped would silently change the case, so the count is compared before the
  // entries are moved away. ASSERT_EQ cannot be used here because it returns without a value.
  EXPECT_EQ(entries.size(), mounts.size()) << text;
  return MountTable(std::move(entries), rootId);
}

// Find walks the mounts as the kernel does.
struct FindCase {
  const char* name;
  std::vector<Mount> mounts;
  uint64_t rootId;
  std::vector<std::pair<const char*, uint64_t>> finds;  // path -> mount id, 0 for none
  std::vector<std::pair<uint64_t, bool>> visible;       // mount id -> IsVisible
};

void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

const std::vector<FindCase>& FindCases() {
  // In `a mount under a covered mount point is hidden`, the walk for /a/b/x goes from 1 to 2 at
  // /a, then to 4, which covers 2 at the same place. Mount 3 hangs off 2 and is never reached, so
  // the answer is 4 although /a/b is the longer match. With the root outside the table, the walk
  // starts from the mounts whose parent is that id; a path under none of them, such as /x, finds
  // nothing.
  static const std::vector<FindCase> cases = {
      {"longest mount point wins",
       {{1, 0, "/"}, {2, 1, "/mnt"}, {3, 2, "/mnt/a"}, {4, 3, "/mnt/a/b/c"}},
       1,
       {{"/", 1},
        {"/etc", 1},
        {"/mnt", 2},
        {"/mnt/x", 2},
        {"/mnt/a", 3},
        {"/mnt/a/b", 3},
        {"/mnt/a/b/c", 4},
        {"/mnt/a/b/c/d", 4}},
       {{1, true}, {2, true}, {3, true}, {4, true}}},
      {"whole components only",
       {{1, 0, "/"}, {2, 1, "/mnt/a"}},
       1,
       {{"/mnt/ab", 1}, {"/mnt/ab/c", 1}, {"/mnt", 1}, {"/mnt/a", 2}, {"/mnt/a/b", 2}},
       {{2, true}}},
      {"mount point matched by its unescaped bytes",
       {{1, 0, "/"}, {2, 1, "/mnt/a\\040b"}},
       1,
       {{"/mnt/a b/x", 2}, {"/mnt/a\\040b/x", 1}},
       {{2, true}}},
      {"mounted on top of a mount: the top one",
       {{1, 0, "/"}, {2, 1, "/mnt"}, {3, 2, "/mnt"}, {4, 3, "/mnt"}},
       1,
       {{"/mnt", 4}, {"/mnt/x", 4}},
       {{2, false}, {3, false}, {4, true}}},
      {"two children on one mount point: the later",
       {{1, 0, "/"}, {2, 1, "/mnt"}, {3, 1, "/mnt"}},
       1,
       {{"/mnt", 3}, {"/mnt/x", 3}},
       {{2, false}, {3, true}}},
      {"a mount under a covered mount point is hidden",
       {{1, 0, "/"}, {2, 1, "/a"}, {3, 2, "/a/b"}, {4, 2, "/a"}},
       1,
       {{"/a/b/x", 4}, {"/a/b", 4}, {"/a", 4}},
       {{2, false}, {3, false}, {4, true}}},
      {"hidden also when the cover is a sibling",
       {{1, 0, "/"}, {2, 1, "/a"}, {3, 2, "/a/b"}, {4, 1, "/a"}},
       1,
       {{"/a/b/x", 4}},
       {{3, false}, {4, true}}},
      {"a mount over / is not entered",
       {{1, 0, "/"}, {2, 1, "/"}, {3, 2, "/etc"}},
       1,
       {{"/", 1}, {"/etc", 1}, {"/etc/x", 1}},
       {{1, true}, {2, false}, {3, false}}},
      {"root outside the table",
       {{10, 5, "/proc"}, {11, 5, "/a"}, {12, 11, "/a/b"}, {13, 11, "/a"}},
       5,
       {{"/", 0}, {"/x", 0}, {"/proc", 10}, {"/proc/x", 10}, {"/a/b", 13}, {"/a/b/c", 13}},
       {{10, true}, {11, false}, {12, false}, {13, true}}},
      {"root id unknown to the table",
       {{1, 0, "/"}, {2, 1, "/mnt"}},
       99,
       {{"/", 0}, {"/mnt/x", 0}},
       {{1, false}, {2, false}}},
  };
  return cases;
}

// One test per case, MountTable/FindTest.Walks/<its name>.
class FindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTest, Walks) {
  const FindCase& c = GetParam();
  const MountTable table = Table(c.mounts, c.rootId);
  for (const auto& [path, id] : c.finds) {
    const MountEntry* found = table.Find(path);
    if (id == 0) {
      // The message reads found->id only when the check fails, and found is then not null.
      EXPECT_EQ(found, nullptr) << path << " found mount " << found->id;
    } else {
      ASSERT_NE(found, nullptr) << path;
      EXPECT_EQ(found->id, id) << path;
      // Find must return the table's own entry, the same address ById gives, and not merely one
      // with an equal id.
      EXPECT_EQ(found, table.ById(id)) << path;
    }
  }
  // Visibility is asked about each mount directly, so a covered mount is checked even though no
  // path leads to it.
  for (const auto& [id, visible] : c.visible) {
    const MountEntry* entry = table.ById(id);
    ASSERT_NE(entry, nullptr) << id;
    EXPECT_EQ(table.IsVisible(*entry), visible) << "mount " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(MountTable, FindTest, ::testing::ValuesIn(FindCases()),
                         ScenarioTestName());

TEST(MountTable, ById) {
  const MountTable table = Table({{1, 0, "/"}, {7, 1, "/mnt"}}, 1);
  ASSERT_NE(table.ById(7), nullptr);
  EXPECT_EQ(table.ById(7)->mountPoint, "/mnt");
  EXPECT_EQ(table.ById(7)->parentId, 1u);
  EXPECT_EQ(table.ById(1)->mountPoint, "/");
  // 0 occurs as the parent id of mount 1, but being named as a parent does not make an entry.
  EXPECT_EQ(table.ById(0), nullptr);
  EXPECT_EQ(table.ById(2), nullptr);
  EXPECT_EQ(table.rootId(), 1u);
  EXPECT_EQ(table.entries().size(), 2u);
}

// A table whose parent ids form a loop must not make a lookup loop.
TEST(MountTable, ParentCyclesEnd) {
  struct Case {
    const char* name;
    std::vector<Mount> mounts;
    uint64_t rootId;
    const char* path;
  };
  // Following 2 to its child 3 at /x leads back to 2 at /x, and so on without end unless the walk
  // stops itself. Which mount it stops at is left open: the test asks only for an entry of this
  // table. A walk that did not stop would show as a hang, not as a failed check.
  const Case cases[] = {
      {"two mounts on each other", {{2, 3, "/x"}, {3, 2, "/x"}}, 2, "/x/y"},
      {"a mount its own parent", {{4, 4, "/y"}}, 4, "/y/z"},
      {"three mounts in a ring", {{5, 7, "/r"}, {6, 5, "/r"}, {7, 6, "/r"}}, 5, "/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MountTable table = Table(c.mounts, c.rootId);
    const MountEntry* found = table.Find(c.path);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(table.ById(found->id), found);
  }
}

TEST(MountTable, NormalizePath) {
  struct Case {
    const char* name;
    const char* path;
    const char* normal;
  };
  // In `/a/./b/../c//` the dot drops out, dot-dot cancels b, and the doubled slash at the end
  // leaves nothing, giving /a/c. Dot-dot at the root stays at the root. Only whole components
  // count as dots, so `..b` and `...` are plain names.
  const Case cases[] = {
      {"dot, dot-dot and doubled slashes", "/a/./b/../c//", "/a/c"},
      {"dot-dot above the root", "/..", "/"},
      {"dot-dot above the root, then a name", "/../a", "/a"},
      {"root", "/", "/"},
      {"only slashes", "///", "/"},
      {"trailing slash", "/a/b/", "/a/b"},
      {"leading doubled slash", "//a", "/a"},
      {"back to the root", "/a/..", "/"},
      {"dot at the end", "/a/.", "/a"},
      {"names that only start with dots", "/a/..b/.c/...", "/a/..b/.c/..."},
      {"already normal", "/usr/lib", "/usr/lib"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.path), c.normal) << c.name;
  }
}

}  // namespace
