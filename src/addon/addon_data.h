#pragma once

#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <memory>

// Raised once, by the environment's cleanup hook, and never lowered. Set with a
// release store; read with acquire loads on pool threads and at completion.
using ShutdownFlag = std::atomic<bool>;

// The JavaScript functions of getVolumeMetadata's fast paths, which the
// package hands over once per environment (lib/metadata-record.js): the
// options reader (ParseVolumeMetadataOptions) and the record factory
// (VolumeMetadata::ToObject). Shared by the AddonData and by every worker in
// flight; the instance-data finaliser deletes the references and sets
// `released`, so a worker that completes after it uses the slow paths
// instead of dangling references. Touched on the JavaScript thread only.
struct PreparedValues {
  napi_ref optionsReader = nullptr;
  napi_ref recordFactory = nullptr;
  // Data of the Float64Array the factory reads size, used and available
  // from; it lives as long as the factory does.
  double* sizes = nullptr;
  bool released = false;
};

struct PackageEnv;

// Per-environment instance data.
struct AddonData {
  AddonData();
  ~AddonData();
  std::shared_ptr<ShutdownFlag> shutdownFlag;
  // Empty until the package hands them over, or when they could not be
  // kept; every user then takes the slow path.
  std::shared_ptr<PreparedValues> prepared;
  // State of the package's own entries, made on their first use.
  std::unique_ptr<PackageEnv> package;
};

// The environment's AddonData, or null when it has none.
AddonData* GetAddonData(napi_env env);
