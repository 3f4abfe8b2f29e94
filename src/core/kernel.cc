/*
 * Asks the kernel about mounts, descriptors and the root directory, and remembers in three atomic
 * flags which newer calls or fields are missing. MountIdOf falls back from statx to fstat plus
 * /proc/self/fdinfo and serves the root lookups too; openat2 and unique mount ids have no
 * substitute here and answer ENOSYS. Results go into reference parameters, and err has meaning
 * only after a failure. NormalizePath works on text alone and asks the kernel nothing.
 */
#include "core/kernel.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/file_descriptor.h"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace {

// These go from true to false and never back, and they guard no other data, so relaxed order is
// enough: a thread that reads a stale true merely tries a call the kernel refuses.
std::atomic<bool> haveOpenat2{true};
std::atomic<bool> haveStatxMountId{true};
std::atomic<bool> haveUniqueMountIds{true};

bool MountIdFromFdinfo(int fd, uint64_t& mountId, int& err) {
  char name[64];
  snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  std::string text;
  if (!ReadProcFile(name, text, err)) return false;
  // The leading newline ties the match to the start of a line. The 8 characters are skipped below
  // and strtoull passes over the blank, so "\nmnt_id:\t29" gives 29.
  const size_t at = text.find("\nmnt_id:");
  if (at == std::string::npos) {
    err = ENOTSUP;
    return false;
  }
  mountId = strtoull(text.c_str() + at + 8, nullptr, 10);
  return true;
}

}  // namespace

KernelFeatures CurrentKernelFeatures() {
  KernelFeatures features;
  features.openat2 = haveOpenat2.load(std::memory_order_relaxed);
  features.statxMountId = haveStatxMountId.load(std::memory_order_relaxed);
  features.uniqueMountIds = haveUniqueMountIds.load(std::memory_order_relaxed);
  return features;
}

void DisableKernelFeatures(const KernelFeatures& keep) {
  if (!keep.openat2) haveOpenat2.store(false, std::memory_order_relaxed);
  if (!keep.statxMountId) haveStatxMountId.store(false, std::memory_order_relaxed);
  if (!keep.uniqueMountIds) haveUniqueMountIds.store(false, std::memory_order_relaxed);
}

bool UniqueMountIdOf(int fd, uint64_t& uniqueId, int& err) {
  if (haveUniqueMountIds.load(std::memory_order_relaxed)) {
    struct statx stx;
    // The empty path with AT_EMPTY_PATH asks about fd itself, and AT_STATX_DONT_SYNC lets a
    // network filesystem answer from cached attributes instead of asking its server.
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &stx) ==
        0) {
      // statx can succeed and still leave out a field the kernel does not know, so the mask
      // decides whether stx_mnt_id holds the unique id.
      if ((stx.stx_mask & STATX_MNT_ID_UNIQUE) != 0) {
        uniqueId = stx.stx_mnt_id;
        return true;
      }
    } else if (errno != ENOSYS && errno != EINVAL) {
      err = errno;
      return false;
    }
    haveUniqueMountIds.store(false, std::memory_order_relaxed);  // a kernel before 6.8
  }
  err = ENOSYS;
  return false;
}

int OpenOnSameMount(int dirfd, const char* path, int& err) {
  if (!haveOpenat2.load(std::memory_order_relaxed)) {
    err = ENOSYS;
    return -1;
  }
  // openat2 refuses a non-zero mode without O_CREAT, so the fields not set below must be zero.
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV;
  const long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  err = errno;
  // Other errors, such as EXDEV, concern this path alone, so the call stays in use for the next
  // one.
  if (err == ENOSYS) haveOpenat2.store(false, std::memory_order_relaxed);
  return -1;
}

bool MountIdOf(int fd, DescriptorFacts& facts, int& err) {
  if (haveStatxMountId.load(std::memory_order_relaxed)) {
    struct statx stx;
    // Called through syscall(): glibc's wrapper would need glibc 2.28.
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MNT_ID,
                &stx) == 0) {
      if ((stx.stx_mask & STATX_MNT_ID) != 0) {
        facts.mountId = stx.stx_mnt_id;
        facts.mode = stx.stx_mode;
        facts.devMajor = stx.stx_dev_major;
        facts.devMinor = stx.stx_dev_minor;
        return true;
      }
      haveStatxMountId.store(false, std::memory_order_relaxed);  // a kernel before 5.8
    } else {
      // After ENOSYS or EINVAL the fallback below still runs, so err can be set even when the
      // result is true.
      err = errno;
      if (err != ENOSYS && err != EINVAL) return false;
      haveStatxMountId.store(false, std::memory_order_relaxed);
    }
  }
  struct stat st;
  if (!StatDescriptor(fd, st, err)) return false;
  facts.mode = st.st_mode;
  facts.devMajor = major(st.st_dev);
  facts.devMinor = minor(st.st_dev);
  return MountIdFromFdinfo(fd, facts.mountId, err);
}

bool StatPath(const char* path, struct stat& st, int& err) {
  if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) == 0) return true;
  err = errno;
  return false;
}

bool StatDescriptor(int fd, struct stat& st, int& err) {
  if (syscall(SYS_fstat, fd, &st) == 0) return true;
  err = errno;
  return false;
}

// Reads until end of file and retries after EINTR; after another error, text keeps what arrived
// before it.
bool ReadAll(int fd, std::string& text, int& err) {
  text.clear();
  std::vector<char> chunk(64 * 1024);
  while (true) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      text.append(chunk.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      err = errno;
      return false;
    }
  }
}

bool ReadProcFile(const char* path, std::string& text, int& err) {
  const FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    err = errno;
    return false;
  }
  return ReadAll(fd.get(), text, err);
}

bool RootMountId(uint64_t& mountId, int& err) {
  const FileDescriptor fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    err = errno;
    return false;
  }
  DescriptorFacts facts;
  if (!MountIdOf(fd.get(), facts, err)) return false;
  mountId = facts.mountId;
  return true;
}

bool CurrentRoot(RootIdentity& root, int& err) {
  if (haveStatxMountId.load(std::memory_order_relaxed)) {
    struct statx stx;
    if (syscall(SYS_statx, AT_FDCWD, "/", AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &stx) ==
            0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0) {
      root.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
      root.inode = stx.stx_ino;
      root.mountId = stx.stx_mnt_id;
      return true;
    }
  }
  // One descriptor serves both questions, so the inode and the mount id describe the same
  // directory even if the process's root changes in between.
  const FileDescriptor fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    err = errno;
    return false;
  }
  struct stat st;
  DescriptorFacts facts;
  if (!StatDescriptor(fd.get(), st, err) || !MountIdOf(fd.get(), facts, err)) return false;
  root.device = st.st_dev;
  root.inode = st.st_ino;
  root.mountId = facts.mountId;
  return true;
}

// Splits at each slash, drops empty and "." parts, and lets ".." remove the part before it, or
// nothing at the root: "/../a//b/." gives "/a/b". Symbolic links are not followed, and an empty
// path gives "/".
std::string NormalizePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}
