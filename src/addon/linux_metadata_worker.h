#pragma once

#include <napi.h>

#include "addon/metadata_worker_base.h"
#include "metadata/volume_metadata_options.h"

// The worker of one getVolumeMetadata request: capacity of the filesystem
// holding the mount point, plus the device and filesystem identity asked for.
class LinuxMetadataWorker : public MetadataWorkerBase {
 public:
  LinuxMetadataWorker(const VolumeMetadataOptions& options,
                      const Napi::Promise::Deferred& deferred);
  ~LinuxMetadataWorker() override;

 protected:
  void Execute() override;

 private:
  VolumeMetadataOptions options;
};
