#include "mounts/unique_mount_ids.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "mounts/mount_by_id.h"

namespace {

// The system call number is the same on every architecture that has it in
// the common table (x86_64, arm64, ...); the headers of older C libraries
// lack it, and the request's layout (volumes/mount_by_id.h).
#ifndef SYS_listmount
#define SYS_listmount 458
#endif

constexpr uint64_t kListRoot = ~0ULL;  // LSMT_ROOT: the whole namespace

std::atomic<bool> unsupported{false};

}  // namespace

bool ListMountIds(std::vector<uint64_t>& ids, int& err, uint64_t above) {
  ids.clear();
  if (unsupported.load(std::memory_order_relaxed)) {
    err = ENOSYS;
    return false;
  }
  uint64_t after = above;
  uint64_t batch[512];
  while (true) {
    statmount_abi::Request request = {sizeof(statmount_abi::Request), 0, kListRoot, after};
    const long n = syscall(SYS_listmount, &request, batch, sizeof(batch) / sizeof(batch[0]), 0);
    if (n < 0) {
      err = errno;
      if (err == ENOSYS || err == EPERM) unsupported.store(true, std::memory_order_relaxed);
      if (err == EPERM) err = ENOSYS;  // a seccomp filter: the same as not there
      return false;
    }
    ids.insert(ids.end(), batch, batch + n);
    if (static_cast<size_t>(n) < sizeof(batch) / sizeof(batch[0])) break;
    after = batch[n - 1];
  }
  return true;
}
