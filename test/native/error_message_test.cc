/*
 * Checks the exact wording of the error messages and that FSException carries its text unchanged.
 * The expected reasons come from strerror at run time, so the tests do not depend on the C
 * library's wording.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/error_message.h"
#include "core/fs_exception.h"

namespace {

TEST(ErrorMessage, WordsOperationReasonAndNumber) {
  struct Case {
    int number;
    std::string digits;
  };
  // Zero and negative numbers are worded like any other: -5 stays -5 and is not turned into errno
  // 5.
  for (const Case& c : {Case{EACCES, "13"}, Case{0, "0"}, Case{-5, "-5"}}) {
    EXPECT_EQ(CreateErrorMessage("blkid_get_cache", c.number),
              "blkid_get_cache failed: " + std::string(strerror(c.number)) + " (" + c.digits + ")");
  }
}

TEST(PathErrorMessage, InsertsPathUnchanged) {
  const std::string noent = strerror(ENOENT);
  struct Case {
    std::string path;
    std::string expected;
  };
  // Paths go in without quoting or escaping. The explicit length of 4 keeps the NUL and the b
  // after it, so a message built through a C string would come out short.
  const Case cases[] = {
      {"/no/such", "realpath failed for '/no/such': " + noent + " (2)"},
      {"", "realpath failed for '': " + noent + " (2)"},
      {"/it's\nhere", "realpath failed for '/it's\nhere': " + noent + " (2)"},
      {std::string("/a\0b", 4),
       "realpath failed for '" + std::string("/a\0b", 4) + "': " + noent + " (2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreatePathErrorMessage("realpath", c.path, ENOENT), c.expected);
  }
  EXPECT_EQ(CreatePathErrorMessage("open", "/srv/data", -13),
            "open failed for '/srv/data': " + std::string(strerror(-13)) + " (-13)");
}

TEST(FSException, IsARuntimeErrorWithTheExactMessage) {
  // Caught by its base class, so code that handles std::runtime_error handles this too.
  try {
    throw Zavolt::FSException("open failed for '/x': Permission denied (13)");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "open failed for '/x': Permission denied (13)");
    return;
  }
  FAIL() << "not caught as std::runtime_error";
}

}  // namespace
