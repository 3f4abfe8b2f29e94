#include "binding/module_init.h"

#include <string>

#include "binding/addon_data.h"
#include "binding/get_volume_metadata.h"
#include "diagnostics/debug_switches.h"
#include "metadata/volume_metadata.h"

AddonData* GetAddonData(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<AddonData*>(data);
}

void EnvCleanupHook(void* arg) {
  static_cast<AddonData*>(arg)->shutdownFlag->store(true, std::memory_order_release);
}

namespace {

void ReleasePreparedValues(napi_env env, PreparedValues& prepared) {
  prepared.released = true;
  for (napi_ref& ref : prepared.resultFactories) {
    if (ref != nullptr) napi_delete_reference(env, ref);
    ref = nullptr;
  }
}

// Runs `source`, which yields an array.
bool RunScript(napi_env env, const std::string& source, napi_value* array) {
  napi_value script = nullptr;
  return napi_create_string_utf8(env, source.data(), source.size(), &script) == napi_ok &&
         napi_run_script(env, script, array) == napi_ok;
}

// Runs `source`, which yields an array, and keeps its first `count` elements.
bool KeepArrayElements(napi_env env, const std::string& source, size_t count, napi_ref* refs) {
  napi_value array = nullptr;
  if (!RunScript(env, source, &array)) return false;
  for (size_t i = 0; i < count; ++i) {
    napi_value element = nullptr;
    if (napi_get_element(env, array, static_cast<uint32_t>(i), &element) != napi_ok ||
        napi_create_reference(env, element, 1, &refs[i]) != napi_ok) {
      return false;
    }
  }
  return true;
}

// An environment where this fails still works, on the slow paths; nothing is
// reported and no exception is left pending.
std::shared_ptr<PreparedValues> PrepareValues(napi_env env) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return nullptr;
  auto prepared = std::make_shared<PreparedValues>();
  const bool ok = KeepArrayElements(env, VolumeMetadata::kFactoriesSource,
                                    PreparedValues::kResultFactoryCount, prepared->resultFactories);
  if (!ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    ReleasePreparedValues(env, *prepared);
    prepared = nullptr;
  }
  napi_close_handle_scope(env, scope);
  return prepared;
}

void EnsureAddonData(napi_env env) {
  void* existing = nullptr;
  if (napi_get_instance_data(env, &existing) == napi_ok && existing != nullptr) return;

  auto data = std::make_unique<AddonData>();
  data->shutdownFlag = std::make_shared<ShutdownFlag>(false);
  if (napi_set_instance_data(env, data.get(), FinalizeAddonData, nullptr) != napi_ok) return;
  AddonData* owned = data.release();  // the host owns it now
  napi_add_env_cleanup_hook(env, EnvCleanupHook, owned);
  owned->prepared = PrepareValues(env);
}

}  // namespace

void FinalizeAddonData(napi_env env, void* data, void* /*hint*/) {
  napi_remove_env_cleanup_hook(env, EnvCleanupHook, data);
  auto* addon = static_cast<AddonData*>(data);
  if (addon != nullptr && addon->prepared) ReleasePreparedValues(env, *addon->prepared);
  delete addon;
}

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  EnsureAddonData(env);
  exports.Set("setDebugLogging", Napi::Function::New(env, SetDebugLogging));
  exports.Set("setDebugPrefix", Napi::Function::New(env, SetDebugPrefix));
  exports.Set("getVolumeMetadata", Napi::Function::New(env, GetVolumeMetadata));
  return exports;
}
