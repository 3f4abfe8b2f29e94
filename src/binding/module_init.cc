#include "binding/module_init.h"

#include "binding/addon_data.h"
#include "binding/get_volume_metadata.h"
#include "diagnostics/debug_switches.h"

void EnvCleanupHook(void* arg) {
  static_cast<AddonData*>(arg)->shutdownFlag->store(true, std::memory_order_release);
}

void FinalizeAddonData(napi_env env, void* data, void* /*hint*/) {
  napi_remove_env_cleanup_hook(env, EnvCleanupHook, data);
  delete static_cast<AddonData*>(data);
}

namespace {

void EnsureAddonData(napi_env env) {
  void* existing = nullptr;
  if (napi_get_instance_data(env, &existing) == napi_ok && existing != nullptr) return;

  auto data = std::make_unique<AddonData>();
  data->shutdownFlag = std::make_shared<ShutdownFlag>(false);
  if (napi_set_instance_data(env, data.get(), FinalizeAddonData, nullptr) != napi_ok) return;
  AddonData* owned = data.release();  // the host owns it now
  napi_add_env_cleanup_hook(env, EnvCleanupHook, owned);
}

}  // namespace

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  EnsureAddonData(env);
  exports.Set("setDebugLogging", Napi::Function::New(env, SetDebugLogging));
  exports.Set("setDebugPrefix", Napi::Function::New(env, SetDebugPrefix));
  exports.Set("getVolumeMetadata", Napi::Function::New(env, GetVolumeMetadata));
  return exports;
}
