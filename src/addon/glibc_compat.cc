// Only in the prebuilt add-on (ZAVOLT_STATIC_RUNTIME): it is built on a new
// glibc but must load on glibc 2.28. The linker sends the references that
// would need a newer symbol version here (-Wl,--wrap=NAME turns NAME into
// __wrap_NAME), and these bind to the oldest version of the same function,
// which every glibc since the architecture's first one still exports. Before
// glibc 2.34 the dl* functions live in libdl.so.2 and the pthread ones in
// libpthread.so.0; the add-on names both as dependencies so they are loaded.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstdint>

#if defined(__x86_64__)
#define ZAVOLT_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define ZAVOLT_GLIBC_BASE "GLIBC_2.17"
#else
#error "no glibc base version known for this architecture"
#endif

#define ZAVOLT_BIND_OLDEST(local, name) __asm__(".symver " #local ", " #name "@" ZAVOLT_GLIBC_BASE)

extern "C" {

void* zavolt_oldest_dlopen(const char* file, int mode);
void* zavolt_oldest_dlsym(void* handle, const char* name);
int zavolt_oldest_dlclose(void* handle);
char* zavolt_oldest_dlerror(void);
int zavolt_oldest_pthread_once(pthread_once_t* once, void (*init)(void));
int zavolt_oldest_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int zavolt_oldest_dladdr(const void* address, Dl_info* info);
int zavolt_oldest_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                 void* (*start)(void*), void* arg);
int zavolt_oldest_pthread_detach(pthread_t thread);
int zavolt_oldest_pthread_join(pthread_t thread, void** result);
ZAVOLT_BIND_OLDEST(zavolt_oldest_dlopen, dlopen);
ZAVOLT_BIND_OLDEST(zavolt_oldest_dlsym, dlsym);
ZAVOLT_BIND_OLDEST(zavolt_oldest_dlclose, dlclose);
ZAVOLT_BIND_OLDEST(zavolt_oldest_dlerror, dlerror);
ZAVOLT_BIND_OLDEST(zavolt_oldest_pthread_once, pthread_once);
ZAVOLT_BIND_OLDEST(zavolt_oldest_pthread_key_create, __pthread_key_create);
ZAVOLT_BIND_OLDEST(zavolt_oldest_dladdr, dladdr);
ZAVOLT_BIND_OLDEST(zavolt_oldest_pthread_create, pthread_create);
ZAVOLT_BIND_OLDEST(zavolt_oldest_pthread_detach, pthread_detach);
ZAVOLT_BIND_OLDEST(zavolt_oldest_pthread_join, pthread_join);

void* __wrap_dlopen(const char* file, int mode) { return zavolt_oldest_dlopen(file, mode); }
void* __wrap_dlsym(void* handle, const char* name) { return zavolt_oldest_dlsym(handle, name); }
int __wrap_dlclose(void* handle) { return zavolt_oldest_dlclose(handle); }
char* __wrap_dlerror(void) { return zavolt_oldest_dlerror(); }
int __wrap_pthread_once(pthread_once_t* once, void (*init)(void)) {
  return zavolt_oldest_pthread_once(once, init);
}
int __wrap_dladdr(const void* address, Dl_info* info) {
  return zavolt_oldest_dladdr(address, info);
}
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg) {
  return zavolt_oldest_pthread_create(thread, attr, start, arg);
}
int __wrap_pthread_detach(pthread_t thread) { return zavolt_oldest_pthread_detach(thread); }
int __wrap_pthread_join(pthread_t thread, void** result) {
  return zavolt_oldest_pthread_join(thread, result);
}
// libgcc also takes this symbol's presence as "the process has threads".
int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return zavolt_oldest_pthread_key_create(key, destructor);
}

// libstdc++ skips atomic reference counting while this says the process has
// one thread (glibc 2.32). An add-on always runs among node's threads.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

#ifdef DLFO_STRUCT_HAS_EH_DBASE
namespace {

struct FindObject {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

int FindObjectInHeaders(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<FindObject*>(data);
  const ElfW(Phdr)* eh_frame = nullptr;
  bool contains = false;
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_GNU_EH_FRAME) eh_frame = &header;
    if (header.p_type != PT_LOAD) continue;
    const std::uintptr_t segment = info->dlpi_addr + header.p_vaddr;
    if (search->address >= segment && search->address < segment + header.p_memsz) contains = true;
    if (segment < start) start = segment;
    if (segment + header.p_memsz > end) end = segment + header.p_memsz;
  }
  if (!contains) return 0;
  search->found = true;
  search->result->dlfo_flags = 0;
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_link_map = nullptr;
  search->result->dlfo_eh_frame =
      eh_frame != nullptr ? reinterpret_cast<void*>(info->dlpi_addr + eh_frame->p_vaddr) : nullptr;
  return 1;
}

}  // namespace

// The unwinder in the static libgcc finds a frame's unwind tables with
// _dl_find_object (glibc 2.35); the same answer comes from the program headers
// that dl_iterate_phdr lists, as older libgcc read them.
int __wrap__dl_find_object(void* address, dl_find_object* result) {
  FindObject search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(FindObjectInHeaders, &search);
  return search.found ? 0 : -1;
}
#endif

}  // extern "C"
