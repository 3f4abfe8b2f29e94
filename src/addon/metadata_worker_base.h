#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "addon/guarded_async_worker.h"
#include "metadata/volume_metadata.h"

// Owns a request's mount point, result record and Promise, and settles it.
class MetadataWorkerBase : public GuardedAsyncWorker {
 public:
  ~MetadataWorkerBase() override;

 protected:
  MetadataWorkerBase(Napi::Env env, const std::string& mountPoint,
                     const Napi::Promise::Deferred& deferred);

  void OnOK() override;
  void OnError(const Napi::Error& error) override;

  std::string mountPoint;
  VolumeMetadata metadata;

 private:
  Napi::Promise::Deferred deferred;
  // The environment's result factories; empty when it has none.
  std::shared_ptr<const PreparedValues> prepared;
};
