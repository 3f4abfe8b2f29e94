#pragma once

#include <sys/statvfs.h>

// Byte counts of one filesystem, from the numbers of its statvfs record.
struct Capacity {
  double size = 0.0;
  double used = 0.0;
  double available = 0.0;
};

// Block size is f_frsize, or f_bsize when f_frsize is 0. Throws
// Zavolt::FSException when a product of block size and a block count does not
// fit in 64 bits (checked for f_blocks, then f_bavail, then f_bfree). A
// filesystem reporting more free than total blocks gets `used` 0.
Capacity ComputeCapacity(const struct statvfs& stats);
