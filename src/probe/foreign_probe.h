#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mounts/mount_info.h"
#include "probe/probe.h"

// A mount of another mount table than the process's own: the host's, seen
// through the directory its root is mounted on (a container's /host), or
// another process's mount namespace, seen through /proc/PID/root.
struct ForeignMount {
  // The directory that stands for the table's "/"; the mount point is
  // resolved below it as if it were the root.
  std::string root;
  MountEntry entry;
  // Whether the descriptor's mount id must be the entry's own: true when
  // `root` is in the table's namespace (/proc/PID/root), whose ids the
  // table shows; a copy of the tree (a recursive bind at /host) has mounts
  // of its own, which are known by the entry's device instead.
  bool byMountId = false;
};

// Measures the mount at its own mount point below `root`, on a thread of the
// package's; may block as long as the filesystem does. Never looks at the
// process's own table: kMeasured (no snapshot; `mount` is the entry, not
// in the process's table), kGone when the mount point below `root` leads to
// another mount, or kFailed.
ProbeOutcome ForeignProbe(const ForeignMount& foreign);

// The mount of a foreign table's "/": the last on "/" whose parent is not in
// the table; 0 when there is none.
uint64_t ForeignRootId(const std::vector<MountEntry>& entries);
