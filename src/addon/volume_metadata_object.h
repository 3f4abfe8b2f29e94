#pragma once

#include <napi.h>

#include "addon/addon_data.h"
#include "metadata/volume_metadata.h"

// getVolumeMetadata's resolved object; JavaScript thread only. Throws
// Napi::Error. The first builds it property by property; the second calls
// the prepared factory, when there is one and the record fits it, for the
// same object.
Napi::Object VolumeMetadataObject(Napi::Env env, const VolumeMetadata& metadata);
Napi::Object VolumeMetadataObject(Napi::Env env, const VolumeMetadata& metadata,
                                  const PreparedValues* prepared);
