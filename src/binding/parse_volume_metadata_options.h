#pragma once

#include <napi.h>

#include "binding/volume_metadata_options.h"

// Reads and validates the options object. Throws Napi::TypeError for bad
// values; a getter or proxy trap that throws comes out unchanged.
VolumeMetadataOptions ParseVolumeMetadataOptions(const Napi::Object& options);
