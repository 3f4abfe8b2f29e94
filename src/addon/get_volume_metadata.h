#pragma once

#include <napi.h>

// Body of getVolumeMetadata(options): validates, queues a LinuxMetadataWorker
// and returns its Promise. Bad input throws synchronously.
Napi::Value GetVolumeMetadata(const Napi::CallbackInfo& info);
