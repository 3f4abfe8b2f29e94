/*
 * Compares the fields the record factory does not carry with their defaults; one set value, such
 * as `remote` true, gives false.
 */
#include "metadata/volume_metadata.h"

bool VolumeMetadata::FitsFactory() const {
  return fstype.empty() && mountFrom.empty() && mountName.empty() && uri.empty() && !remote &&
         remoteHost.empty() && remoteShare.empty() && !isSystemVolume && !isReadOnly &&
         volumeRole.empty();
}
