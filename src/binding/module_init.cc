#include "binding/module_init.h"

#include <string>

#include "binding/addon_data.h"
#include "binding/get_volume_metadata.h"
#include "binding/package_entries.h"
#include "binding/parse_volume_metadata_options.h"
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
  prepared.sizes = nullptr;
  if (prepared.optionsReader != nullptr) napi_delete_reference(env, prepared.optionsReader);
  prepared.optionsReader = nullptr;
  for (napi_ref& ref : prepared.resultFactories) {
    if (ref != nullptr) napi_delete_reference(env, ref);
    ref = nullptr;
  }
}

bool RunScript(napi_env env, const std::string& source, napi_value* result) {
  napi_value script = nullptr;
  return napi_create_string_utf8(env, source.data(), source.size(), &script) == napi_ok &&
         napi_run_script(env, script, result) == napi_ok;
}

// Runs `source`, which yields a function, and keeps it.
bool KeepFunction(napi_env env, const std::string& source, napi_ref* ref) {
  napi_value function = nullptr;
  return RunScript(env, source, &function) &&
         napi_create_reference(env, function, 1, ref) == napi_ok;
}

// Makes the result factories with the Float64Array they read byte counts
// from, and keeps both.
bool KeepResultFactories(napi_env env, PreparedValues& prepared) {
  napi_value maker = nullptr;
  napi_value buffer = nullptr;
  napi_value sizes = nullptr;
  napi_value factories = nullptr;
  void* data = nullptr;
  if (!RunScript(env, VolumeMetadata::kFactoriesSource, &maker) ||
      napi_create_arraybuffer(env, 3 * sizeof(double), &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_float64_array, 3, buffer, 0, &sizes) != napi_ok) {
    return false;
  }
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, maker, 1, &sizes, &factories) != napi_ok) {
    return false;
  }
  for (size_t i = 0; i < PreparedValues::kResultFactoryCount; ++i) {
    napi_value factory = nullptr;
    if (napi_get_element(env, factories, static_cast<uint32_t>(i), &factory) != napi_ok ||
        napi_create_reference(env, factory, 1, &prepared.resultFactories[i]) != napi_ok) {
      return false;
    }
  }
  prepared.sizes = static_cast<double*>(data);
  return true;
}

// An environment where this fails still works, on the slow paths; nothing is
// reported and no exception is left pending.
std::shared_ptr<PreparedValues> PrepareValues(napi_env env) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return nullptr;
  auto prepared = std::make_shared<PreparedValues>();
  const bool ok = KeepFunction(env, kOptionsReaderSource, &prepared->optionsReader) &&
                  KeepResultFactories(env, *prepared);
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

// The key under which a load asks for the package's own entries.
Napi::Value PackageRequestKey(Napi::Env env) {
  static constexpr char kKey[] = "zavolt.package";
  napi_value key = nullptr;
  const napi_status status = node_api_symbol_for(env, kKey, sizeof(kKey) - 1, &key);
  NAPI_THROW_IF_FAILED(env, status, Napi::Value());
  return Napi::Value(env, key);
}

// lib/binding.js loads the module with an exports object that holds a
// request ({ testHooks }) under Symbol.for('zavolt.package'): the request
// gets the package's entries as `entries` (with the test hooks only when it
// says so) and leaves the exports, which then hold the three functions only,
// as after a plain load (require), which holds no request.
void AnswerPackageRequest(Napi::Env env, Napi::Object exports) {
  const Napi::Value key = PackageRequestKey(env);
  if (!exports.HasOwnProperty(key)) return;
  const Napi::Value request = exports.Get(key);
  exports.Delete(key);
  if (!request.IsObject()) return;
  Napi::Object asked = request.As<Napi::Object>();
  asked.Set("entries", PackageEntries(env, asked.Get("testHooks").ToBoolean().Value()));
}

}  // namespace

void FinalizeAddonData(napi_env env, void* data, void* /*hint*/) {
  napi_remove_env_cleanup_hook(env, EnvCleanupHook, data);
  auto* addon = static_cast<AddonData*>(data);
  if (addon != nullptr && addon->prepared) ReleasePreparedValues(env, *addon->prepared);
  if (addon != nullptr) ReleasePackageEnv(addon->package);
  delete addon;
}

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  EnsureAddonData(env);
  exports.Set("setDebugLogging", Napi::Function::New(env, SetDebugLogging));
  exports.Set("setDebugPrefix", Napi::Function::New(env, SetDebugPrefix));
  exports.Set("getVolumeMetadata", Napi::Function::New(env, GetVolumeMetadata));
  AnswerPackageRequest(env, exports);
  return exports;
}
