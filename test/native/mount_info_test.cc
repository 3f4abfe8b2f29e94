/*
 * Checks how mountinfo text becomes MountEntry values, first a line at a time, then as a whole
 * text. ParseMountInfoLine fills an entry and says whether the line was well formed,
 * UnescapeMountField decodes a field, and ParseMountInfo keeps the good lines in order while
 * counting and tracing the bad ones. Tests that read the trace go through Traced, which turns the
 * debug log on for one parse and leaves it off for whatever runs next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug_log.h"
#include "mounts/mount_info.h"
#include "scenario_name.h"

namespace {

// The fields all hold different values, so two swapped fields could not both compare equal.
// readOnly stays false because neither option list has an ro token.
TEST(MountInfo, ParsesEveryField) {
  MountEntry entry;
  ASSERT_TRUE(ParseMountInfoLine(
      "36 35 98:0 /root /mnt rw,noatime master:1 - ext3 /dev/root rw,errors=continue", entry));
  EXPECT_EQ(entry.id, 36u);
  EXPECT_EQ(entry.parentId, 35u);
  EXPECT_EQ(entry.major, 98u);
  EXPECT_EQ(entry.minor, 0u);
  EXPECT_EQ(entry.root, "/root");
  EXPECT_EQ(entry.mountPoint, "/mnt");
  EXPECT_EQ(entry.options, "rw,noatime");
  EXPECT_EQ(entry.optionalFields, std::vector<std::string>{"master:1"});
  EXPECT_EQ(entry.fstype, "ext3");
  EXPECT_EQ(entry.source, "/dev/root");
  EXPECT_EQ(entry.superOptions, "rw,errors=continue");
  EXPECT_FALSE(entry.readOnly);
}

TEST(MountInfo, CollectsOptionalFields) {
  struct Case {
    const char* name;
    const char* fields;  // between the mount options and "-"
    std::vector<std::string> optionalFields;
  };
  const Case cases[] = {
      {"none", "", {}},
      {"one", "master:1 ", {"master:1"}},
      {"several",
       "shared:1 master:2 propagate_from:3 ",
       {"shared:1", "master:2", "propagate_from:3"}},
      {"unbindable", "unbindable ", {"unbindable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each non-empty `fields` brings its own trailing blank, so the empty one gives `rw - xfs` and
    // not an extra empty field. The id is 2^32, one more than 32 bits can hold, so a narrower id
    // would fail below.
    const std::string line =
        std::string("4294967296 7 259:1048575 / /data rw ") + c.fields + "- xfs /dev/nvme0n1p2 rw";
    MountEntry entry;
    ASSERT_TRUE(ParseMountInfoLine(line, entry));
    EXPECT_EQ(entry.optionalFields, c.optionalFields);
    // The fields after the separator do not shift with the count.
    EXPECT_EQ(entry.id, 4294967296u);
    EXPECT_EQ(entry.major, 259u);
    EXPECT_EQ(entry.minor, 1048575u);
    EXPECT_EQ(entry.fstype, "xfs");
    EXPECT_EQ(entry.source, "/dev/nvme0n1p2");
    EXPECT_EQ(entry.superOptions, "rw");
  }
}

// A backslash starts an escape only when three octal digits follow; otherwise it stays as text.
// The result is not scanned again: in `\134040` the `\134` becomes a backslash and 040 stays,
// where a second pass would make a blank of them.
TEST(MountInfo, UnescapesOnlyThreeOctalDigits) {
  struct Case {
    const char* name;
    std::string field, bytes;
  };
  const Case cases[] = {
      {"space", "/a\\040b", "/a b"},
      {"tab", "/a\\011b", "/a\tb"},
      {"newline", "/a\\012b", "/a\nb"},
      {"backslash", "/a\\134b", "/a\\b"},
      {"escaped backslash before digits decodes once", "/a\\134040", "/a\\040"},
      {"byte above 0x7f", "/a\\377", "/a\xff"},
      {"escape at the very end", "\\040", " "},
      {"two digits only", "/a\\04", "/a\\04"},
      {"non-octal digit", "/a\\048", "/a\\048"},
      {"lone backslash", "/a\\", "/a\\"},
      {"backslash and a letter", "/a\\n", "/a\\n"},
      {"nothing to decode", "/plain", "/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeMountField(c.field), c.bytes) << c.name;
  }
}

TEST(MountInfo, UnescapesTheTextFields) {
  struct Case {
    const char* name;
    std::string line;
    std::string root, mountPoint, source, superOptions;
  };
  // Fields must be split first and decoded after, because a decoded blank looks like a separator:
  // `/r\040t` is one field that becomes `/r t`. The two blanks after tmpfs enclose an empty
  // source; merging them would make rw,size=10k the source and leave no super options.
  const Case cases[] = {
      {"space in each", "1 0 8:1 /r\\040t /m\\040p rw - ext4 /dev/s\\040c rw,x=a\\040b", "/r t",
       "/m p", "/dev/s c", "rw,x=a b"},
      {"tab, newline and backslash", "1 0 8:1 /r\\011t /m\\012p rw - ext4 s\\134c rw", "/r\tt",
       "/m\np", "s\\c", "rw"},
      {"empty source", "1 0 0:5 / /run rw - tmpfs  rw,size=10k", "/", "/run", "", "rw,size=10k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountEntry entry;
    ASSERT_TRUE(ParseMountInfoLine(c.line, entry));
    EXPECT_EQ(entry.root, c.root);
    EXPECT_EQ(entry.mountPoint, c.mountPoint);
    EXPECT_EQ(entry.source, c.source);
    EXPECT_EQ(entry.superOptions, c.superOptions);
  }
  MountEntry entry;
  ASSERT_TRUE(ParseMountInfoLine("1 0 0:5 / /run rw - tmpfs  rw,size=10k", entry));
  EXPECT_EQ(entry.fstype, "tmpfs");
}

TEST(MountInfo, KeepsBytesThatAreNotUtf8) {
  const std::vector<MountEntry> entries = ParseMountInfo(
      "1 0 8:1 / /mnt/\xff rw - ext4 /dev/\xff rw\n"
      "2 0 8:2 / /mnt/\\377 rw - ext4 /dev/\\377 rw\n"
      "3 0 8:3 / /mnt/\xef\xbf\xbd rw - ext4 /dev/sdc rw\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mountPoint, std::string("/mnt/\xff"));
  EXPECT_EQ(entries[0].source, std::string("/dev/\xff"));
  EXPECT_EQ(entries[1].mountPoint, std::string("/mnt/\xff"));
  EXPECT_EQ(entries[1].source, std::string("/dev/\xff"));
  EXPECT_EQ(entries[2].mountPoint, std::string("/mnt/\xef\xbf\xbd"));
  EXPECT_NE(entries[0].mountPoint, entries[2].mountPoint);
}

// ro counts only as a whole token, in either list. `\054` is a comma, so the list must be split
// before it is decoded: `rw,lowerdir=l\054ro` gives rw and one lowerdir token. Decoded first, it
// would split into rw, lowerdir=l and ro, and the mount would wrongly be read-only.
TEST(MountInfo, ReadOnlyFromAFlagToken) {
  struct Case {
    const char* name;
    const char* options;
    const char* superOptions;
    bool readOnly;
  };
  const Case cases[] = {
      {"rw both", "rw,noatime", "rw", false},
      {"ro mount flag first", "ro,noatime", "rw", true},
      {"ro mount flag last", "noatime,ro", "rw", true},
      {"ro superblock flag first", "rw", "ro,errors=continue", true},
      {"ro superblock flag last", "rw", "errors=continue,ro", true},
      {"lowerdir named l,ro", "rw", "rw,lowerdir=l\\054ro,upperdir=u", false},
      {"lowerdir named l,ro at the end", "rw", "rw,lowerdir=l\\054ro", false},
      {"errors=remount-ro", "rw", "rw,errors=remount-ro", false},
      {"option starting with ro", "rw", "rw,rootcontext=x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line =
        std::string("9 1 0:40 / /o ") + c.options + " - overlay overlay " + c.superOptions;
    MountEntry entry;
    ASSERT_TRUE(ParseMountInfoLine(line, entry));
    EXPECT_EQ(entry.readOnly, c.readOnly);
  }
  // The stored text is decoded all the same, so splitting superOptions at commas later would find
  // an ro that is not a flag; readOnly has to be used instead.
  MountEntry entry;
  ASSERT_TRUE(ParseMountInfoLine("9 1 0:40 / /o rw - overlay overlay rw,lowerdir=l\\054ro", entry));
  EXPECT_EQ(entry.superOptions, "rw,lowerdir=l,ro");
}

// Parses `text` with the trace on; returns what it wrote.
std::string Traced(std::string_view text, std::vector<MountEntry>& entries, size_t& skipped) {
  // The log goes on before the capture starts and off after it ends. Both outlast this call unless
  // undone, and a log left on would make later parses write to stderr.
  SetDebugLoggingEnabled(true);
  ::testing::internal::CaptureStderr();
  entries = ParseMountInfo(text, &skipped);
  std::string trace = ::testing::internal::GetCapturedStderr();
  SetDebugLoggingEnabled(false);
  return trace;
}

struct SkipCase {
  const char* name;
  std::string line;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name as the parameter,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SkipCase>& SkipCases() {
  // Numbers must be digits to the end of the field, and the device is exactly two of them around
  // one colon. Two blanks in a row make an empty field, which is refused for the mount point and
  // the type but accepted for the source.
  static const std::vector<SkipCase> cases = {
      {"no separator", "36 35 98:0 /root /mnt rw master:1 ext3 /dev/root rw"},
      {"non-numeric id", "3x 35 98:0 /root /mnt rw - ext3 /dev/root rw"},
      {"non-numeric parent id", "36 x 98:0 /root /mnt rw - ext3 /dev/root rw"},
      {"signed id", "-36 35 98:0 /root /mnt rw - ext3 /dev/root rw"},
      {"device without colon", "36 35 980 /root /mnt rw - ext3 /dev/root rw"},
      {"device without minor", "36 35 98: /root /mnt rw - ext3 /dev/root rw"},
      {"device with a letter", "36 35 9a:0 /root /mnt rw - ext3 /dev/root rw"},
      {"device with three parts", "36 35 98:0:1 /root /mnt rw - ext3 /dev/root rw"},
      {"ends after the device", "36 35 98:0"},
      {"ends after the mount point", "36 35 98:0 /root /mnt"},
      {"ends after the mount options", "36 35 98:0 /root /mnt rw"},
      {"ends after the separator", "36 35 98:0 /root /mnt rw -"},
      {"empty mount point", "36 35 98:0 /root  rw - ext3 /dev/root rw"},
      {"empty type", "36 35 98:0 /root /mnt rw -  /dev/root rw"},
      {"empty line", ""},
      // The kernel always writes the type, the source (maybe empty) and the
      // super options after the separator.
      {"ends after the type", "36 35 98:0 /root /mnt rw - ext3"},
      {"ends after the source", "36 35 98:0 /root /mnt rw - ext3 /dev/root"},
  };
  return cases;
}

// One test per malformed line, MountInfo/SkipTest.Line/<its name>. The bad
// line sits between two good ones; the last good line has no newline.
class SkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, Line) {
  const std::string& bad = GetParam().line;
  MountEntry entry;
  EXPECT_FALSE(ParseMountInfoLine(bad, entry));
  std::vector<MountEntry> entries;
  size_t skipped = 0;
  const std::string trace = Traced("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n" + bad +
                                       "\n2 1 8:2 / /home rw shared:3 - ext4 /dev/sda2 rw",
                                   entries, skipped);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 1u);
  EXPECT_EQ(entries[1].id, 2u);
  EXPECT_EQ(entries[1].superOptions, "rw");
  EXPECT_EQ(skipped, 1u);
  EXPECT_NE(trace.find("[ParseMountInfo] line 2 skipped, not a mountinfo line: \"" + bad + "\"\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[ParseMountInfo] 1 of 3 lines skipped\n"), std::string::npos) << trace;
}

// Characters other than letters and digits become underscores, so `non-numeric id` runs as
// non_numeric_id. Names that differ only in such characters would collide.
INSTANTIATE_TEST_SUITE_P(MountInfo, SkipTest, ::testing::ValuesIn(SkipCases()), ScenarioTestName());

TEST(MountInfo, SkippedLinesAreCountedAndTracedByNumber) {
  const std::string good = "1 0 8:1 / / rw - ext4 /dev/sda1 rw";
  const std::string longBad(300, 'x');
  std::vector<MountEntry> entries;
  // Starts at 99 so that a count that was added to, or never written, would not come out as 2.
  size_t skipped = 99;
  // The final newline does not open a fifth line, so the summary reads 2 of 4. The trace quotes
  // only the first 200 of the 300 characters.
  std::string trace = Traced(good + "\nbad\n" + good + "\n" + longBad + "\n", entries, skipped);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(skipped, 2u);
  const std::vector<std::string> lines = {
      "[ParseMountInfo] line 2 skipped, not a mountinfo line: \"bad\"",
      "[ParseMountInfo] line 4 skipped, not a mountinfo line: \"" + longBad.substr(0, 200) + "\"",
      "[ParseMountInfo] 2 of 4 lines skipped",
  };
  // Each search starts where the last match ended, which makes the order of the three lines part
  // of the check.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = trace.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << trace;
    at = found + line.size();
  }
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;

  // With nothing skipped not even the summary is written, and the count is reset from 2 to 0.
  trace = Traced(good + "\n" + good, entries, skipped);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(skipped, 0u);
  EXPECT_EQ(trace, "");
  EXPECT_EQ(ParseMountInfo("bad").size(), 0u);  // the count is optional
}

}  // namespace
