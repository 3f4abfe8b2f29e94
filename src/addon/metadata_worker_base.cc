#include "addon/metadata_worker_base.h"

#include "addon/volume_metadata_object.h"

MetadataWorkerBase::MetadataWorkerBase(Napi::Env env, const std::string& mountPoint,
                                       const Napi::Promise::Deferred& deferred)
    : GuardedAsyncWorker(env), mountPoint(mountPoint), deferred(deferred) {
  if (const AddonData* data = GetAddonData(env)) prepared = data->prepared;
}

MetadataWorkerBase::~MetadataWorkerBase() = default;

// Called only from Napi::AsyncWorker::OnWorkComplete, inside the handle
// scope it opens: a scope of its own here would cost a quarter of the
// object's making and hold nothing the outer one does not.
void MetadataWorkerBase::OnOK() {
  Napi::Object result = VolumeMetadataObject(Env(), metadata, prepared.get());
  try {
    deferred.Resolve(result);
  } catch (...) {
    // A failed resolution leaves the Promise pending; nothing to report it to.
  }
}

void MetadataWorkerBase::OnError(const Napi::Error& error) {
  Napi::HandleScope scope(Env());
  Napi::Value value = error.Value();
  try {
    deferred.Reject(value);
  } catch (...) {
    // As in OnOK: the Promise stays pending.
  }
}
