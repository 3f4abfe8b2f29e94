/*
 * Gathers the pieces of a trace line without copying their text and sends them with writev,
 * repeating until the last byte is out or an error stops it.
 */
#include "core/trace_line.h"

#include <cerrno>
#include <cstring>

namespace {

iovec Piece(const char* text) { return iovec{const_cast<char*>(text), strlen(text)}; }

}  // namespace

size_t TraceLine::size() const {
  size_t total = 0;
  for (const iovec& part : parts) total += part.iov_len;
  return total;
}

TraceLine AssembleTraceLine(const char* stamp, const char* prefix, const char* message) {
  return TraceLine{
      {Piece(stamp), Piece(" "), Piece(prefix), Piece(" "), Piece(message), Piece("\n")}};
}

// The line is taken by value because its pieces are moved forward as bytes go out.
bool WriteTraceLine(int fd, TraceLine line) {
  iovec* next = line.parts;
  int left = TraceLine::kParts;
  while (left > 0) {
    const ssize_t written = writev(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Skip what went out: whole pieces, then the written head of the next.
    size_t done = static_cast<size_t>(written);
    // With pieces of 12, 1 and 5 bytes and 15 written, two pieces are dropped and the third
    // resumes 2 bytes in. Empty pieces are dropped too.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      if (written == 0) return false;  // no progress: give up rather than spin
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}
