#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/file_descriptor.h"

// fanotify's mount events (Linux 6.15): each names the unique id of a mount
// attached to or detached from the namespace watched.
struct MountEvent {
  uint64_t id = 0;
  bool attach = false;  // else detached
};

struct MountEvents {
  std::vector<MountEvent> events;  // in the kernel's order; those naming a mount
  size_t count = 0;                // every event read, those naming none too
  bool overflow = false;           // the kernel dropped some: list every mount
};

// Opens a fanotify descriptor (non-blocking) with mount events for the
// process's mount namespace; false with `err` where the kernel or the
// process's rights do not allow it.
bool OpenMountEvents(FileDescriptor& events, int& err);

// Every event queued on `fd`, added to `into`; false with `err` when the
// read fails.
bool ReadMountEvents(int fd, MountEvents& into, int& err);

// One read's worth of the queue, `size` bytes of fanotify_event_metadata
// records with their info records; a record cut short ends the decoding.
void DecodeMountEvents(const char* buffer, size_t size, MountEvents& into);
