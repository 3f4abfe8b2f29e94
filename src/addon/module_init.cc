#include "addon/module_init.h"

#include <initializer_list>
#include <memory>

#include "addon/addon_data.h"
#include "addon/debug_switches.h"
#include "addon/get_volume_metadata.h"
#include "addon/package_entries.h"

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
  for (napi_ref* ref : {&prepared.optionsReader, &prepared.recordFactory}) {
    if (*ref != nullptr) napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
}

bool IsFunction(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

// Keeps the options reader, and the record factory that makeRecordFactory
// makes with the Float64Array it reads byte counts from.
bool KeepPrepared(napi_env env, napi_value readOptions, napi_value makeRecordFactory,
                  PreparedValues& prepared) {
  napi_value buffer = nullptr;
  napi_value sizes = nullptr;
  napi_value undefined = nullptr;
  napi_value factory = nullptr;
  void* data = nullptr;
  if (!IsFunction(env, readOptions) || !IsFunction(env, makeRecordFactory) ||
      napi_create_reference(env, readOptions, 1, &prepared.optionsReader) != napi_ok ||
      napi_create_arraybuffer(env, 3 * sizeof(double), &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_float64_array, 3, buffer, 0, &sizes) != napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, makeRecordFactory, 1, &sizes, &factory) != napi_ok ||
      !IsFunction(env, factory) ||
      napi_create_reference(env, factory, 1, &prepared.recordFactory) != napi_ok) {
    return false;
  }
  prepared.sizes = static_cast<double*>(data);
  return true;
}

// Takes getVolumeMetadata's fast-path functions from the package's request
// ({ readOptions, makeRecordFactory }), once per environment. An environment
// where this fails still works, on the slow paths; nothing is reported and no
// exception is left pending.
void TakePreparedValues(napi_env env, const Napi::Value& functions) {
  AddonData* data = GetAddonData(env);
  if (data == nullptr || data->prepared || !functions.IsObject()) return;
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  auto prepared = std::make_shared<PreparedValues>();
  napi_value readOptions = nullptr;
  napi_value makeRecordFactory = nullptr;
  const bool ok =
      napi_get_named_property(env, functions, "readOptions", &readOptions) == napi_ok &&
      napi_get_named_property(env, functions, "makeRecordFactory", &makeRecordFactory) == napi_ok &&
      KeepPrepared(env, readOptions, makeRecordFactory, *prepared);
  if (ok) {
    data->prepared = std::move(prepared);
  } else {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    ReleasePreparedValues(env, *prepared);
  }
  napi_close_handle_scope(env, scope);
}

void EnsureAddonData(napi_env env) {
  void* existing = nullptr;
  if (napi_get_instance_data(env, &existing) == napi_ok && existing != nullptr) return;

  auto data = std::make_unique<AddonData>();
  data->shutdownFlag = std::make_shared<ShutdownFlag>(false);
  if (napi_set_instance_data(env, data.get(), FinalizeAddonData, nullptr) != napi_ok) return;
  AddonData* owned = data.release();  // the host owns it now
  napi_add_env_cleanup_hook(env, EnvCleanupHook, owned);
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
// request ({ testHooks, metadata }) under Symbol.for('zavolt.package'): this
// environment then takes getVolumeMetadata's fast-path functions from
// `metadata`, the request gets the package's entries as `entries` (with the
// test hooks only when it says so), and the request leaves the exports, which
// hold the three functions only, as after a plain load (require), which
// holds no request.
void AnswerPackageRequest(Napi::Env env, Napi::Object exports) {
  const Napi::Value key = PackageRequestKey(env);
  if (!exports.HasOwnProperty(key)) return;
  const Napi::Value request = exports.Get(key);
  exports.Delete(key);
  if (!request.IsObject()) return;
  Napi::Object asked = request.As<Napi::Object>();
  TakePreparedValues(env, asked.Get("metadata"));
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
