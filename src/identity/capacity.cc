/*
 * Turns statvfs block counts into byte totals, checking each product for 64-bit overflow before
 * multiplying.
 */
#include "identity/capacity.h"

#include <cstdint>
#include <limits>

#include "core/fs_exception.h"

namespace {

void GuardProduct(uint64_t blockSize, uint64_t count, const char* message) {
  // Dividing avoids the overflow being tested for: 4096 times 2^52 would wrap to 0, but the
  // maximum divided by 2^52 is 4095, so it throws. A zero count must skip the division.
  if (count != 0 && blockSize > std::numeric_limits<uint64_t>::max() / count) {
    throw Zavolt::FSException(message);
  }
}

}  // namespace

Capacity ComputeCapacity(const struct statvfs& stats) {
  // Block counts are in f_frsize units; f_bsize stands in when that is zero.
  const uint64_t blockSize = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
  const uint64_t blocks = stats.f_blocks;
  const uint64_t free = stats.f_bfree;
  const uint64_t available = stats.f_bavail;

  GuardProduct(blockSize, blocks, "Total volume size calculation would overflow");
  GuardProduct(blockSize, available, "Available space calculation would overflow");
  GuardProduct(blockSize, free, "Free space calculation would overflow");

  Capacity capacity;
  capacity.size = static_cast<double>(blockSize * blocks);
  capacity.available = static_cast<double>(blockSize * available);
  // More free than total blocks would wrap to a huge count; report nothing used.
  const uint64_t usedBlocks = free > blocks ? 0 : blocks - free;
  // Cannot overflow, as usedBlocks is at most blocks, whose product was checked above.
  capacity.used = static_cast<double>(usedBlocks * blockSize);
  return capacity;
}
