/*
 * Checks the debug log's line format, its on/off switch and its length limit by capturing stderr
 * around a DebugLog call. The switch and the prefix outlive a single call, so the fixture resets
 * both after a test.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/debug_log.h"

namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a later test starts with logging off and no prefix.
  void TearDown() override {
    SetDebugLoggingEnabled(false);
    SetDebugPrefixText("");
  }

  static std::string Capture(const char* format, const char* argument) {
    ::testing::internal::CaptureStderr();
    DebugLog(format, argument);
    return ::testing::internal::GetCapturedStderr();
  }
};

// "[hh:mm:ss.mmm] " at the start of `line` (no std::regex: GCC 12 warns inside
// it under the sanitizers).
bool StartsWithStamp(const std::string& line) {
  const std::string shape = "[dd:dd:dd.ddd] ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char may
    // hold.
    const bool ok =
        shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST_F(DebugLogTest, WritesNothingWhileOff) {
  EXPECT_EQ(Capture("[BlkidCache] %s", "initializing cache"), "");
}

TEST_F(DebugLogTest, LineIsStampPrefixMessage) {
  SetDebugLoggingEnabled(true);
  std::string line = Capture("[BlkidCache] %s", "initializing cache");
  // Must stop the test on failure: substr(14) throws on a line shorter than 14 bytes.
  ASSERT_TRUE(StartsWithStamp(line)) << line;
  EXPECT_EQ(line.substr(14), "  [BlkidCache] initializing cache\n");

  // The percent signs must come out as they are, so the prefix cannot be used as a format.
  SetDebugPrefixText("abc %d%s");
  line = Capture("[X] %s", "100%");
  EXPECT_EQ(line.substr(14), " abc %d%s [X] 100%\n");
}

TEST_F(DebugLogTest, MessageIsCutTo1023Bytes) {
  SetDebugLoggingEnabled(true);
  const std::string longMessage(5000, 'x');
  const std::string line = Capture("%s", longMessage.c_str());
  // The limit covers the message alone: stamp, prefix and newline come on top of the 1023 bytes.
  EXPECT_EQ(line.substr(14), "  " + std::string(1023, 'x') + "\n");
}

}  // namespace
