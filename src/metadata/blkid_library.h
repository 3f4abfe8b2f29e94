#pragma once

#include <string>

// libblkid is loaded at run time, so the add-on builds without its headers and
// loads where the library is missing. These are our own declarations of the
// handful of its entry points that we call.
struct blkid_struct_cache;
typedef struct blkid_struct_cache* blkid_cache;

// One loaded copy of libblkid's entry points. When loading failed, the
// function pointers are null and `error` names the library and the reason.
struct BlkidLibrary {
  int (*get_cache)(blkid_cache* cache, const char* filename) = nullptr;
  char* (*get_tag_value)(blkid_cache cache, const char* tagname, const char* devname) = nullptr;
  void (*put_cache)(blkid_cache cache) = nullptr;
  std::string error;

  bool loaded() const;
};

// dlopen()s `soname` and resolves the three entry points. Never throws for a
// missing library or symbol: the failure is in the returned `error`. The
// handle is never closed.
BlkidLibrary LoadBlkidLibrary(const char* soname);

// The process-wide libblkid.so.1, loaded on first use from any thread.
const BlkidLibrary& SystemBlkid();
