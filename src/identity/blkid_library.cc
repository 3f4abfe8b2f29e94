#include "identity/blkid_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

template <typename Function>
bool Resolve(void* handle, const char* soname, const char* symbol, Function& target,
             std::string& error) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    const char* reason = dlerror();
    error = std::string("cannot resolve ") + symbol + " in " + soname + ": " +
            (reason != nullptr ? reason : "symbol is null");
    return false;
  }
  target = reinterpret_cast<Function>(address);
  return true;
}

struct SystemState {
  std::mutex mutex;  // guards everything below
  bool loaded = false;
  bool released = false;
  int leases = 0;
  BlkidLibrary library;
};

// Never destroyed: while the process exits, static objects are destroyed
// under pool threads that may still be in a lookup. It lives in the add-on's
// own image, so an unload takes it away; what it holds on the heap (an error
// text) and the libblkid reference are given back by the Releaser.
union StateStorage {
  SystemState state;
  StateStorage() : state() {}
  ~StateStorage() {}
} storage;

// Runs when the add-on is unloaded (its last environment is gone, and node has
// waited for that environment's requests, so no lookup of ours is running) and
// when the process exits. node drains its pool before exit(), but a host that
// exits without doing so leaves lookups running: then the library stays open
// under them.
struct Releaser {
  ~Releaser() {
    SystemState& state = storage.state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.leases > 0) return;
    state.released = true;
    if (state.library.handle != nullptr) dlclose(state.library.handle);
    state.library = BlkidLibrary();
    std::string().swap(state.library.error);
  }
} releaser;

}  // namespace

bool BlkidLibrary::loaded() const {
  return get_cache != nullptr && get_tag_value != nullptr && put_cache != nullptr;
}

bool BlkidLibrary::probes() const {
  return new_probe != nullptr && probe_set_device != nullptr &&
         probe_enable_superblocks != nullptr && probe_set_superblocks_flags != nullptr &&
         do_safeprobe != nullptr && probe_lookup_value != nullptr && free_probe != nullptr;
}

BlkidLibrary LoadBlkidLibrary(const char* soname) {
  BlkidLibrary library;
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    library.error = std::string("cannot load ") + soname + ": " +
                    (reason != nullptr ? reason : "unknown loader error");
    return library;
  }
  if (Resolve(handle, soname, "blkid_get_cache", library.get_cache, library.error) &&
      Resolve(handle, soname, "blkid_get_tag_value", library.get_tag_value, library.error) &&
      Resolve(handle, soname, "blkid_put_cache", library.put_cache, library.error)) {
    library.handle = handle;
    std::string missing;  // the probe entries are optional
    if (!(Resolve(handle, soname, "blkid_new_probe", library.new_probe, missing) &&
          Resolve(handle, soname, "blkid_probe_set_device", library.probe_set_device, missing) &&
          Resolve(handle, soname, "blkid_probe_enable_superblocks",
                  library.probe_enable_superblocks, missing) &&
          Resolve(handle, soname, "blkid_probe_set_superblocks_flags",
                  library.probe_set_superblocks_flags, missing) &&
          Resolve(handle, soname, "blkid_do_safeprobe", library.do_safeprobe, missing) &&
          Resolve(handle, soname, "blkid_probe_lookup_value", library.probe_lookup_value,
                  missing) &&
          Resolve(handle, soname, "blkid_free_probe", library.free_probe, missing))) {
      library.new_probe = nullptr;
    }
    return library;
  }
  library.get_cache = nullptr;
  library.get_tag_value = nullptr;
  library.put_cache = nullptr;
  dlclose(handle);
  return library;
}

SystemBlkidLease::SystemBlkidLease() {
  SystemState& state = storage.state;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.loaded && !state.released) {
    state.library = LoadBlkidLibrary("libblkid.so.1");
    state.loaded = true;
  }
  ++state.leases;
}

SystemBlkidLease::~SystemBlkidLease() {
  SystemState& state = storage.state;
  std::lock_guard<std::mutex> lock(state.mutex);
  --state.leases;
}

// Stable while a lease is held: the Releaser leaves the state alone then.
const BlkidLibrary& SystemBlkidLease::library() const { return storage.state.library; }
