#pragma once

#include <string>

// libblkid is loaded at run time, so the add-on builds without its headers and
// loads where the library is missing. These are our own declarations of the
// handful of its entry points that we call.
struct blkid_struct_cache;
typedef struct blkid_struct_cache* blkid_cache;
struct blkid_struct_probe;
typedef struct blkid_struct_probe* blkid_probe;

// One loaded copy of libblkid's entry points. When loading failed, the
// function pointers are null and `error` names the library and the reason.
struct BlkidLibrary {
  int (*get_cache)(blkid_cache* cache, const char* filename) = nullptr;
  char* (*get_tag_value)(blkid_cache cache, const char* tagname, const char* devname) = nullptr;
  void (*put_cache)(blkid_cache cache) = nullptr;
  // The low-level probe, which reads a device the caller opened and keeps
  // nothing between calls. Optional: null where the library lacks them, and
  // the cache entries above still work.
  blkid_probe (*new_probe)() = nullptr;
  int (*probe_set_device)(blkid_probe pr, int fd, long long off, long long size) = nullptr;
  int (*probe_enable_superblocks)(blkid_probe pr, int enable) = nullptr;
  int (*probe_set_superblocks_flags)(blkid_probe pr, int flags) = nullptr;
  int (*do_safeprobe)(blkid_probe pr) = nullptr;
  int (*probe_lookup_value)(blkid_probe pr, const char* name, const char** data,
                            size_t* len) = nullptr;
  void (*free_probe)(blkid_probe pr) = nullptr;
  void* handle = nullptr;  // from dlopen; the caller decides when to close it
  std::string error;

  bool loaded() const;
  bool probes() const;  // every low-level probe entry resolved
};

// dlopen()s `soname` and resolves the three cache entry points, then the
// probe entries where it has them. Never throws for a missing library or
// symbol: the failure is in the returned `error`.
BlkidLibrary LoadBlkidLibrary(const char* soname);

// The process's libblkid.so.1 for the length of one lookup, loaded on first
// use from any thread. The add-on closes it again when it is unloaded, unless
// a lease is held then: that only happens while the process exits with
// lookups still running on pool threads, and the library then stays open
// under them. A lease taken after the close sees no library (null entry
// points, empty error).
class SystemBlkidLease {
 public:
  SystemBlkidLease();
  ~SystemBlkidLease();
  SystemBlkidLease(const SystemBlkidLease&) = delete;
  SystemBlkidLease& operator=(const SystemBlkidLease&) = delete;

  const BlkidLibrary& library() const;
};
