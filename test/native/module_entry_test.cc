#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The add-on's Node-API symbols stay unresolved until called, so a lazy
// dlopen outside Node is enough to ask it for its API version.
TEST(ModuleEntry, ReportsNodeApiVersion9) {
  void* handle = dlopen(ZAVOLT_ADDON_PATH, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto version =
      reinterpret_cast<int32_t (*)()>(dlsym(handle, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 9);
  EXPECT_NE(dlsym(handle, "napi_register_module_v1"), nullptr);
  dlclose(handle);
}

}  // namespace
