/*
 * Checks how a trace line is put together and written to a descriptor. AssembleTraceLine returns
 * the pieces as an iovec list, which Join glues together for comparison, and WriteTraceLine sends
 * them through a pipe. The write tests shrink the pipe so that one line cannot fit, once with a
 * blocking writer that must finish and once with a non-blocking one that must give up.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/trace_line.h"

namespace {

std::string Join(const TraceLine& line) {
  std::string text;
  for (const iovec& part : line.parts)
    text.append(static_cast<const char*>(part.iov_base), part.iov_len);
  return text;
}

TEST(TraceLine, StampBlankPrefixBlankMessageNewline) {
  // The explicit length keeps the bytes after the NUL in the string; c_str() then hands over all
  // five, and the prefix must end after `ab`.
  const std::string nulPrefix("ab\0cd", 5);
  struct Case {
    const char* name;
    const char* prefix;
    const char* message;
    std::string expected;
  };
  const Case cases[] = {
      {"empty prefix leaves two blanks", "", "[X] m", "[00:00:00.005]  [X] m\n"},
      {"percent signs stay literal", "abc %d", "100%s", "[00:00:00.005] abc %d 100%s\n"},
      {"a prefix stops at its NUL byte", nulPrefix.c_str(), "[X] m", "[00:00:00.005] ab [X] m\n"},
      {"empty message", "p", "", "[00:00:00.005] p \n"},
  };
  for (const Case& c : cases) {
    const TraceLine line = AssembleTraceLine("[00:00:00.005]", c.prefix, c.message);
    EXPECT_EQ(Join(line), c.expected) << c.name;
    EXPECT_EQ(line.size(), c.expected.size()) << c.name;
  }
}

// A real handler is needed, since a signal set to SIG_IGN would not interrupt the blocked write.
void Ignore(int) {}

// A line far longer than the pipe holds, written while the reader is away and
// signals interrupt the blocked writer: it arrives whole, in order.
TEST(TraceLine, WriteGoesOnAfterPartialWritesAndInterrupts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  struct sigaction action {};
  action.sa_handler = Ignore;  // no SA_RESTART: the blocked writev returns early
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const std::string prefix(256 * 1024, 'p');
  const std::string message(1023, 'm');
  bool written = false;
  std::thread writer([&] {
    written = WriteTraceLine(fds[1], AssembleTraceLine("[stamp]", prefix.c_str(), message.c_str()));
    // The reader's loop ends only at end of file, which comes when this last write end is closed.
    close(fds[1]);
  });
  // Nothing is read until all five signals are sent, so the writer is stuck on the full pipe and
  // its thread still exists when pthread_kill uses the handle.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string received;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    // A failed read is simply tried again; only 0 ends the loop.
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(written);
  // The 10 is the 7 characters of `[stamp]`, two blanks and the newline.
  EXPECT_EQ(received.size(), prefix.size() + message.size() + 10);
  // EXPECT_TRUE keeps a failure from printing two strings of over 256 KiB.
  EXPECT_TRUE(received == "[stamp] " + prefix + " " + message + "\n");
}

TEST(TraceLine, WriteGivesUpOnErrors) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string prefix(64 * 1024, 'p');
  // Full non-blocking pipe: EAGAIN drops the rest of the line.
  EXPECT_FALSE(WriteTraceLine(fds[1], AssembleTraceLine("[stamp]", prefix.c_str(), "m")));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(WriteTraceLine(fds[1], AssembleTraceLine("[stamp]", "", "m")));  // EBADF
}

}  // namespace
