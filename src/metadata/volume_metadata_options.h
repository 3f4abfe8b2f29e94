#pragma once

#include <cstdint>
#include <string>

// The parsed options of one getVolumeMetadata request; copied, never shared.
struct VolumeMetadataOptions {
  std::string mountPoint;
  int32_t timeoutMs = 5000;
  std::string device;
  std::string fstype;
  bool skipNetworkVolumes = false;
};
