#pragma once

#include <napi.h>

#include "binding/volume_metadata_options.h"

// Source of a function that reads an options object as
// ParseVolumeMetadataOptions does; compiled once per environment.
extern const char* const kOptionsReaderSource;

// Reads and validates the options object. Throws Napi::TypeError for bad
// values; a getter or proxy trap that throws comes out unchanged.
VolumeMetadataOptions ParseVolumeMetadataOptions(const Napi::Object& options);
