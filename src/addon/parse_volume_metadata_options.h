#pragma once

#include <napi.h>

#include "metadata/volume_metadata_options.h"

// Reads and validates the options object, through the package's options
// reader when the environment has it (PreparedValues), else property by
// property, with the same reads and errors. Throws Napi::TypeError for bad
// values; a getter or proxy trap that throws comes out unchanged.
VolumeMetadataOptions ParseVolumeMetadataOptions(const Napi::Object& options);
