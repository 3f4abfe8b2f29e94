#pragma once

#include "probe/probe.h"

// A watched mount measured by the kernel's unique id of it (request.unique):
// its fields from statmount, its capacity from statfs of its mount point
// once statx has said that the mount point is that mount, and said so again
// after. Nothing of the table is read, and the mount is held only for the
// length of each of those calls (a btrfs or zfs mount, whose identity needs
// a descriptor, for as long as that takes), so that an unmount made at that
// moment is no more likely to find it busy than beside any stat. kGone when
// the mount is gone, or no longer what its mount point reaches.
ProbeOutcome ProbeWatched(const ProbeRequest& request);
