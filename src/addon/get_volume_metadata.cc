/*
 * Starts one metadata request: the options are parsed before the Promise is made, and a queued
 * worker settles that Promise later.
 */
#include "addon/get_volume_metadata.h"

#include <memory>

#include "addon/linux_metadata_worker.h"
#include "addon/parse_volume_metadata_options.h"

Napi::Value GetVolumeMetadata(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) {
    throw Napi::TypeError::New(env, "Expected options object with mountPoint");
  }
  const napi_valuetype type = info[0].Type();
  // Node-API reports null and functions as types of their own, so null is refused and a function
  // passes.
  if (type != napi_object && type != napi_function) {
    throw Napi::TypeError::New(env, "Expected options object with mountPoint");
  }

  const VolumeMetadataOptions options = ParseVolumeMetadataOptions(info[0].As<Napi::Object>());
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);

  // Owned here until queued; after Queue() the worker owns itself.
  auto worker = std::make_unique<LinuxMetadataWorker>(options, deferred);
  // If this throws, the unique_ptr still frees the worker.
  worker->Queue();
  worker.release();
  return deferred.Promise();
}
