#pragma once

#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <memory>

// Raised once, by the environment's cleanup hook, and never lowered. Set with a
// release store; read with acquire loads on pool threads and at completion.
using ShutdownFlag = std::atomic<bool>;

// JavaScript functions compiled once per environment: the options reader
// (ParseVolumeMetadataOptions) and the result-object factories, one per
// VolumeMetadata::Shape. Shared by the AddonData and by every worker in
// flight; the instance-data finaliser deletes the references and sets
// `released`, so a worker that completes after it uses the slow paths
// instead of dangling references. Touched on the JavaScript thread only.
struct PreparedValues {
  static constexpr size_t kResultFactoryCount = 3;

  napi_ref optionsReader = nullptr;
  napi_ref resultFactories[kResultFactoryCount] = {};
  // Data of the Float64Array the factories read size, used and available
  // from; it lives as long as they do.
  double* sizes = nullptr;
  bool released = false;
};

struct PackageEnv;

// Per-environment instance data.
struct AddonData {
  AddonData();
  ~AddonData();
  std::shared_ptr<ShutdownFlag> shutdownFlag;
  // Empty when they could not be made; every user then takes the slow path.
  std::shared_ptr<PreparedValues> prepared;
  // State of the package's own entries, made on their first use.
  std::unique_ptr<PackageEnv> package;
};

// The environment's AddonData, or null when it has none.
AddonData* GetAddonData(napi_env env);
