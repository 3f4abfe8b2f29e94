/*
 * Ties a libblkid cache handle to an object's lifetime: the constructor obtains it or throws, get
 * lends it out, and the destructor gives it back. The library is held by reference and must
 * outlive the object, because the destructor calls through it.
 */
#include "identity/blkid_cache.h"

#include <cerrno>
#include <stdexcept>

#include "core/debug_log.h"
#include "core/error_message.h"
#include "core/fs_exception.h"

std::mutex BlkidCache::blkidMutex;

BlkidCache::BlkidCache(const BlkidLibrary& library) : library_(library) {
  if (!library_.loaded()) {
    DebugLog("[BlkidCache] libblkid unavailable: %s", library_.error.c_str());
    throw Zavolt::FSException(library_.error);
  }
  std::lock_guard<std::mutex> lock(blkidMutex);
  DebugLog("[BlkidCache] initializing cache");
  if (library_.get_cache(&cache, nullptr) != 0) {
    // Read before the logging below, which may change errno.
    const int err = errno;
    // The constructor is about to throw, so the destructor will not run and no handle may be left
    // here.
    cache = nullptr;
    DebugLog("[BlkidCache] failed to initialize cache: errno=%d", err);
    if (err != 0) throw Zavolt::FSException(CreateErrorMessage("blkid_get_cache", err));
    throw Zavolt::FSException("Failed to initialize blkid cache (no errno set)");
  }
  DebugLog("[BlkidCache] cache initialized successfully");
}

BlkidCache::~BlkidCache() {
  if (cache == nullptr) return;
  std::lock_guard<std::mutex> lock(blkidMutex);
  if (cache != nullptr) {
    DebugLog("[BlkidCache] releasing cache");
    library_.put_cache(cache);
    cache = nullptr;
    DebugLog("[BlkidCache] cache released successfully");
  }
}

// Takes no lock; the pointer stays owned by this object and must not be used after it.
blkid_cache BlkidCache::get() const {
  if (cache != nullptr) return cache;
  DebugLog("[BlkidCache] attempted to access uninitialized cache");
  throw std::runtime_error("blkid cache is uninitialized or has been released");
}
