#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// Thin wrappers of the system calls the package's own entries make. Each
// returns what the kernel said: a value, or false / -1 with errno saved in
// `err`. Where an older kernel lacks a call or a field, the wrapper falls
// back to what every supported kernel has, and remembers the answer.

// What the running kernel offers; switched off by the first ENOSYS (or
// missing field), or by a test forcing the fallback.
struct KernelFeatures {
  bool openat2 = true;       // openat2(2) with RESOLVE_NO_XDEV (Linux 5.6)
  bool statxMountId = true;  // statx(2) STATX_MNT_ID (Linux 5.8)
  // statx(2) STATX_MNT_ID_UNIQUE (Linux 6.8) with statmount(2) saying all a
  // record needs of a mount (its source and subtype: Linux 6.13).
  bool uniqueMountIds = true;
};
KernelFeatures CurrentKernelFeatures();
// Turns features off (never on again: one the kernel lacks stays off).
void DisableKernelFeatures(const KernelFeatures& keep);

// openat2(dirfd, path, O_PATH | O_CLOEXEC, RESOLVE_NO_XDEV): the path
// resolved without leaving dirfd's mount. -1 with `err`: EXDEV when the path
// leaves it (a symbolic link or ".." onto another mount), ENOSYS when the
// kernel has no openat2.
int OpenOnSameMount(int dirfd, const char* path, int& err);

// What the kernel says of an open descriptor: the mount it is on (its id as
// /proc/self/mountinfo numbers it), its file type bits and the device of
// its filesystem. From statx, or fstat and /proc/self/fdinfo.
struct DescriptorFacts {
  uint64_t mountId = 0;
  mode_t mode = 0;
  uint32_t devMajor = 0;
  uint32_t devMinor = 0;
};
bool MountIdOf(int fd, DescriptorFacts& facts, int& err);

// The kernel's unique 64-bit id of the mount `fd` is on (never given to
// another mount). False with `err` ENOSYS where the kernel has none.
bool UniqueMountIdOf(int fd, uint64_t& uniqueId, int& err);

// stat(2) and fstat(2), made as system calls: glibc's wrappers of them are
// newer than glibc 2.28.
bool StatPath(const char* path, struct stat& st, int& err);
bool StatDescriptor(int fd, struct stat& st, int& err);

// Reads a whole procfs file (it reports no size).
bool ReadProcFile(const char* path, std::string& text, int& err);
bool ReadAll(int fd, std::string& text, int& err);

// The mount id of the process's root directory.
bool RootMountId(uint64_t& mountId, int& err);

// What names the process's root directory (its device, inode and mount):
// it changes with chroot(2), which the mount table's change signal does
// not report.
struct RootIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t mountId = 0;
  bool operator==(const RootIdentity& other) const {
    return device == other.device && inode == other.inode && mountId == other.mountId;
  }
};
bool CurrentRoot(RootIdentity& root, int& err);

// "/a/./b/../c//" -> "/a/c": the lexical form of an absolute path.
std::string NormalizePath(const std::string& path);
