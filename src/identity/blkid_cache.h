#pragma once

#include <mutex>

#include "identity/blkid_library.h"

// Owns one libblkid cache handle for the duration of one device lookup. The
// handle is obtained and released under the process-wide blkidMutex.
class BlkidCache {
 public:
  // Throws Zavolt::FSException when libblkid is unavailable or refuses.
  explicit BlkidCache(const BlkidLibrary& library);
  ~BlkidCache();
  BlkidCache(const BlkidCache&) = delete;
  BlkidCache& operator=(const BlkidCache&) = delete;

  // The held handle; throws std::runtime_error when none is held.
  blkid_cache get() const;

  static std::mutex blkidMutex;

 private:
  const BlkidLibrary& library_;
  blkid_cache cache = nullptr;
};
