/*
 * Reads one request's metadata on a pool thread, leaving a record or an error text for the base
 * classes to settle the Promise with.
 */
#include "addon/linux_metadata_worker.h"

#include <exception>

#include "core/debug_log.h"
#include "metadata/read_volume_metadata.h"

LinuxMetadataWorker::LinuxMetadataWorker(const VolumeMetadataOptions& options,
                                         const Napi::Promise::Deferred& deferred)
    : MetadataWorkerBase(deferred.Env(), options.mountPoint, deferred), options(options) {}

LinuxMetadataWorker::~LinuxMetadataWorker() = default;

void LinuxMetadataWorker::Execute() {
  // A request still queued when shutdown began ends before reading anything.
  if (ShuttingDown()) {
    SetError("zavolt: shutdown in progress");
    return;
  }
  try {
    ReadVolumeMetadata(options, metadata);
  } catch (const std::exception& e) {
    DebugLog("[LinuxMetadataWorker] error: %s", e.what());
    SetError(e.what());
  }
}
