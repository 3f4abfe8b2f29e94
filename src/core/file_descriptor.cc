/*
 * Holds at most one descriptor, any negative number meaning none, and closes it on reset or
 * destruction unless release or a move took it.
 */
#include "core/file_descriptor.h"

#include <unistd.h>

FileDescriptor::FileDescriptor(int fd) : fd_(fd) {}

FileDescriptor::~FileDescriptor() { reset(-1); }

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // A self-move would otherwise close the descriptor and leave -1.
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

int FileDescriptor::get() const { return fd_; }

bool FileDescriptor::valid() const { return fd_ >= 0; }

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}
