#pragma once

#include <cstdint>
#include <string>

// What udev's database record of a block device (/run/udev/data/bM:N) says
// of the filesystem on it, as udev wrote it when it last probed the device.
struct UdevIdentity {
  // Whether the record is of the device as it is now: it names the disk
  // sequence number the kernel gives the device now (udev's by-diskseq
  // link, or its DISKSEQ property). Only then are uuid and label used.
  bool current = false;
  std::string uuid;   // ID_FS_UUID_ENC, with udev's \xNN escapes; empty if none
  std::string label;  // ID_FS_LABEL_ENC, likewise
};

// The record `text` read against the device's disk sequence number now
// (`diskseq`, 0 when the kernel gives none: then no record is current).
UdevIdentity ParseUdevRecord(const std::string& text, uint64_t diskseq);
