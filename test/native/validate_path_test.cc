/*
 * Checks ValidateAndCanonicalizePath against a real directory tree, comparing both the resolved
 * path and the exact error text. The fixture builds the tree, makes it the working directory and
 * removes it afterwards, and Check runs a list of cases in one mode. With allowNonexistent set,
 * the last component may be missing, but its parent must still resolve.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/validate_and_canonicalize_path.h"

namespace {

std::string Realpath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The text must match character for character, for example `realpath failed for '/x': No such file
// or directory (2)`.
std::string RealpathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " failed for '" + path + "': " + strerror(err) + " (" +
         std::to_string(err) + ")";
}

// A temporary tree: d/ (directory), f (file), link -> d, dangling -> missing,
// loop1 <-> loop2. The test runs with the tree as its working directory.
class ValidatePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/zavolt-path-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Expected results are built from base, so it has to be canonical itself; /tmp may be a
    // symlink.
    base = Realpath(pattern);
    ASSERT_EQ(mkdir((base + "/d").c_str(), 0755), 0);
    std::ofstream(base + "/f") << "x";
    ASSERT_EQ(symlink("d", (base + "/link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (base + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop2", (base + "/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (base + "/loop2").c_str()), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    savedCwd = cwd;
    ASSERT_EQ(chdir(base.c_str()), 0);
  }

  // This also runs when SetUp stopped halfway, so each step is guarded by the string its setup
  // step filled. The working directory moves out of the tree before the tree is deleted.
  void TearDown() override {
    if (!savedCwd.empty()) {
      EXPECT_EQ(chdir(savedCwd.c_str()), 0);
    }
    if (!base.empty()) {
      EXPECT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
    }
  }

  struct Case {
    std::string path;
    std::string result;  // empty: expect failure with `error`
    std::string error;
  };

  void Check(const std::vector<Case>& cases, bool allowNonexistent) {
    for (const Case& c : cases) {
      // The seeded text shows that success leaves `error` untouched and that failure replaces it
      // instead of appending.
      std::string error = "earlier text";
      const std::string result = ValidateAndCanonicalizePath(c.path, error, allowNonexistent);
      EXPECT_EQ(result, c.result) << "path: " << c.path;
      EXPECT_EQ(error, c.result.empty() ? c.error : "earlier text") << "path: " << c.path;
    }
  }

  std::string base;
  std::string savedCwd;
};

TEST_F(ValidatePathTest, ExistingPathsAndFailuresInBothModes) {
  const std::string longPath = "/" + std::string(5000, 'a');
  // These results are the same in both modes: allowNonexistent forgives a missing leaf, not
  // ENOTDIR, ELOOP or ENAMETOOLONG. The length 4 in the third case keeps the bytes `/d`, NUL and
  // `/`, which a plain literal would cut at the NUL.
  const std::vector<Case> cases = {
      {"", "", "Empty path provided"},
      {std::string(1, '\0'), "", "Invalid path containing null byte"},
      {base + std::string("/d\0/x", 4), "", "Invalid path containing null byte"},
      {"/", "/", ""},
      {base + "/d/", base + "/d", ""},
      {base + "//d/./../d//", base + "/d", ""},
      {base + "/link", base + "/d", ""},
      {".", base, ""},
      {"d", base + "/d", ""},
      {base + "/f", base + "/f", ""},
      {base + "/f/x", "", RealpathError("realpath", base + "/f/x", ENOTDIR)},
      {base + "/loop1", "", RealpathError("realpath", base + "/loop1", ELOOP)},
      {longPath, "", RealpathError("realpath", longPath, ENAMETOOLONG)},
  };
  Check(cases, false);
  Check(cases, true);
}

TEST_F(ValidatePathTest, MissingLeafFailsUnlessAllowed) {
  Check({{base + "/newdir", "", RealpathError("realpath", base + "/newdir", ENOENT)},
         {base + "/dangling", "", RealpathError("realpath", base + "/dangling", ENOENT)}},
        false);
  // The parent is resolved and the leaf appended, so link/newdir becomes d/newdir. A dangling link
  // counts as a missing leaf and keeps its own name, not its target's. In `newdir/` the part
  // before the last slash is the parent, so newdir itself has to exist.
  Check(
      {
          {base + "/newdir", base + "/newdir", ""},
          {base + "/link/newdir", base + "/d/newdir", ""},
          {base + "//newdir", base + "/newdir", ""},
          {"newdir", base + "/newdir", ""},
          {"/zavolt-no-such-dir", "/zavolt-no-such-dir", ""},
          {"/../zavolt-no-such-dir", "/zavolt-no-such-dir", ""},
          {base + "/dangling", base + "/dangling", ""},
          {base + "/newdir/", "", RealpathError("realpath (parent)", base + "/newdir", ENOENT)},
          {base + "/a/b/c", "", RealpathError("realpath (parent)", base + "/a/b", ENOENT)},
      },
      true);
}

// With / as the parent, joining must not produce a doubled slash.
TEST_F(ValidatePathTest, RelativeLeafUnderRootWorkingDirectory) {
  ASSERT_EQ(chdir("/"), 0);
  Check({{"zavolt-no-such-dir", "/zavolt-no-such-dir", ""}}, true);
}

// Root searches any directory, so as root the check runs in a child that
// has dropped to user nobody first.
TEST_F(ValidatePathTest, UnsearchableDirectoryFailsWithEacces) {
  // mkdtemp makes the directory 0700, which would stop user nobody at base; opening it leaves d as
  // the one directory that cannot be searched.
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  ASSERT_EQ(chmod((base + "/d").c_str(), 0), 0);
  const std::string target = base + "/d/x";
  const std::string expected = RealpathError("realpath", target, EACCES);

  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    // The group goes first, because after setuid the process may no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string error;
    const std::string result = ValidateAndCanonicalizePath(target, error, true);
    const std::string report = result.empty() ? error : "resolved: " + result;
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the parent. Status 2 means the user could not be dropped, 3 that the report was
    // not fully written.
    _exit(write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size())
              ? 0
              : 3);
  }
  // While the parent held this write end, its read loop would never see end of file.
  close(channel[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, expected);
  ASSERT_EQ(chmod((base + "/d").c_str(), 0755), 0);
}

}  // namespace
