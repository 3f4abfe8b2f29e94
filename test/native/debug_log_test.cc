#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "diagnostics/debug_log.h"

namespace {

class DebugLogTest : public ::testing::Test {
 protected:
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

const std::regex kStamp(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] )");

TEST_F(DebugLogTest, WritesNothingWhileOff) {
  EXPECT_EQ(Capture("[BlkidCache] %s", "initializing cache"), "");
}

TEST_F(DebugLogTest, LineIsStampPrefixMessage) {
  SetDebugLoggingEnabled(true);
  std::string line = Capture("[BlkidCache] %s", "initializing cache");
  ASSERT_TRUE(std::regex_search(line, kStamp)) << line;
  EXPECT_EQ(line.substr(14), "  [BlkidCache] initializing cache\n");

  SetDebugPrefixText("abc %d%s");
  line = Capture("[X] %s", "100%");
  EXPECT_EQ(line.substr(14), " abc %d%s [X] 100%\n");
}

TEST_F(DebugLogTest, MessageIsCutTo1023Bytes) {
  SetDebugLoggingEnabled(true);
  const std::string longMessage(5000, 'x');
  const std::string line = Capture("%s", longMessage.c_str());
  EXPECT_EQ(line.substr(14), "  " + std::string(1023, 'x') + "\n");
}

}  // namespace
