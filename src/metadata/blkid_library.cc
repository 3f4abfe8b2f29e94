/*
 * Loads libblkid at run time and hands out its entry points as function pointers. LoadBlkidLibrary
 * either fills all three or leaves all three null with a reason in `error`, and SystemBlkid keeps
 * one such result for the process. A failed load is kept too, so it is not tried again.
 */
#include "metadata/blkid_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

template <typename Function>
bool Resolve(void* handle, const char* soname, const char* symbol, Function& target,
             std::string& error) {
  // Discards an older error, so that the dlerror() below reports this lookup.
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

}  // namespace

bool BlkidLibrary::loaded() const {
  return get_cache != nullptr && get_tag_value != nullptr && put_cache != nullptr;
}

BlkidLibrary LoadBlkidLibrary(const char* soname) {
  BlkidLibrary library;
  // RTLD_NOW makes unresolved dependencies fail here rather than at a later call.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    library.error = std::string("cannot load ") + soname + ": " +
                    (reason != nullptr ? reason : "unknown loader error");
    return library;
  }
  // Stops at the first missing symbol, so `error` names that one.
  if (Resolve(handle, soname, "blkid_get_cache", library.get_cache, library.error) &&
      Resolve(handle, soname, "blkid_get_tag_value", library.get_tag_value, library.error) &&
      Resolve(handle, soname, "blkid_put_cache", library.put_cache, library.error)) {
    return library;
  }
  // Pointers resolved before the failure would dangle after dlclose; nulling them also makes
  // loaded() false.
  library.get_cache = nullptr;
  library.get_tag_value = nullptr;
  library.put_cache = nullptr;
  dlclose(handle);
  return library;
}

const BlkidLibrary& SystemBlkid() {
  static std::once_flag once;
  static BlkidLibrary* library = nullptr;
  // Deliberately never freed: pool threads may still use it while the process exits.
  std::call_once(once, [] { library = new BlkidLibrary(LoadBlkidLibrary("libblkid.so.1")); });
  return *library;
}
