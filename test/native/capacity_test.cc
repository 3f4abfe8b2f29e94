/*
 * Checks how ComputeCapacity turns block counts from statvfs into byte counts, and that it throws
 * when a product does not fit in 64 bits. Both tests are tables of hand-made statvfs values built
 * by Stats, so no file system is asked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/fs_exception.h"
#include "identity/capacity.h"

namespace {

struct statvfs Stats(uint64_t bsize, uint64_t frsize, uint64_t blocks, uint64_t bfree,
                     uint64_t bavail) {
  // Zeroes the fields that are not set below.
  struct statvfs s {};
  s.f_bsize = bsize;
  s.f_frsize = frsize;
  s.f_blocks = blocks;
  s.f_bfree = bfree;
  s.f_bavail = bavail;
  return s;
}

TEST(Capacity, ComputesByteCounts) {
  struct Case {
    const char* name;
    struct statvfs stats;
    double size, used, available;
  };
  const uint64_t big = (1ULL << 53) + 1;  // not representable as a double
  // Used comes from bfree and available from bavail. In the first row 100 blocks of 1024 make
  // 102400, (100 - 40) * 1024 is 61440 and 30 * 1024 is 30720. With 12 free of 10 blocks, used
  // stops at 0 instead of wrapping.
  const Case cases[] = {
      {"frsize wins", Stats(4096, 1024, 100, 40, 30), 102400, 61440, 30720},
      {"bsize when frsize is 0", Stats(4096, 0, 100, 40, 30), 409600, 245760, 122880},
      {"zero blocks", Stats(4096, 4096, 0, 0, 0), 0, 0, 0},
      {"zero block size", Stats(0, 0, 100, 40, 30), 0, 0, 0},
      {"more free than total", Stats(4096, 4096, 10, 12, 11), 40960, 0, 45056},
      {"above 2^53 rounds to nearest", Stats(1, 1, big, 0, big), static_cast<double>(big),
       static_cast<double>(big), static_cast<double>(big)},
      {"largest exact fit", Stats(2, 2, (1ULL << 63) - 1, 0, 0), 18446744073709551614.0,
       18446744073709551614.0, 0},
  };
  for (const Case& c : cases) {
    const Capacity capacity = ComputeCapacity(c.stats);
    EXPECT_EQ(capacity.size, c.size) << c.name;
    EXPECT_EQ(capacity.used, c.used) << c.name;
    EXPECT_EQ(capacity.available, c.available) << c.name;
  }
}

TEST(Capacity, GuardsEachProductInOrder) {
  struct Case {
    struct statvfs stats;
    std::string message;
  };
  const uint64_t huge = 1ULL << 52;  // times 4096 is 2^64
  // The total is checked first, then available, then free: the first row overflows in all three
  // and reports the total. A total of 1 block lets the later checks show.
  const Case cases[] = {
      {Stats(4096, 4096, huge, huge, huge), "Total volume size calculation would overflow"},
      {Stats(4096, 0, huge, 0, 0), "Total volume size calculation would overflow"},
      {Stats(4096, 4096, 1, huge, huge), "Available space calculation would overflow"},
      {Stats(4096, 4096, 1, huge, 1), "Free space calculation would overflow"},
  };
  for (const Case& c : cases) {
    try {
      ComputeCapacity(c.stats);
      // Without this, a call that does not throw would pass unnoticed.
      ADD_FAILURE() << "no overflow reported for " << c.message;
    } catch (const Zavolt::FSException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
