#pragma once

#include <sys/uio.h>

#include <cstddef>

// One trace line as a gather list: stamp, blank, prefix, blank, message,
// newline. Each text is taken up to its first NUL byte, as "%s" prints it.
// The pieces point into the caller's buffers, which must outlive the line.
struct TraceLine {
  static constexpr int kParts = 6;
  iovec parts[kParts];

  size_t size() const;
};

TraceLine AssembleTraceLine(const char* stamp, const char* prefix, const char* message);

// Writes the whole line to `fd`, going on after partial writes and EINTR, so
// that a line of any length reaches the file in one piece as long as every
// writer of the file takes the same lock around this call. Gives up on any
// other error (EAGAIN on a non-blocking descriptor included) and returns false.
bool WriteTraceLine(int fd, TraceLine line);
