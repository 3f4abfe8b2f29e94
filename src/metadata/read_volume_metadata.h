#pragma once

#include "metadata/volume_metadata.h"
#include "metadata/volume_metadata_options.h"

// One getVolumeMetadata request's reading, on a pool thread: the capacity of
// the filesystem holding options.mountPoint, plus the device and filesystem
// identity asked for. Throws Zavolt::FSException with the request's error
// text when the mount point cannot be measured.
void ReadVolumeMetadata(const VolumeMetadataOptions& options, VolumeMetadata& metadata);
