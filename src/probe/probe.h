#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "identity/capacity.h"
#include "identity/device_facts.h"
#include "mounts/mount_table_cache.h"

struct ForeignMount;

// One call of the package: a path in, the measured volume out.
struct ProbeRequest {
  std::string path;  // absolute, as the caller gave it (bytes)
  // The mount the path's text names in the table (0 when none), whose
  // mount point is where resolution starts; a symbolic link that leads off
  // it ends the probe with `onward` before anything there is touched.
  uint64_t mountId = 0;
  std::string mountPoint;
  // A listed mount is measured at its own mount point, as the table has
  // its bytes (`path` is not used); landing on another mount means that one
  // is gone or covered.
  bool listed = false;
  // Symbolic links followed on the way here (earlier turns of one call
  // that went onward): with this one's, at most 40, as the kernel allows.
  int links = 0;
  // A watched mount, named by the kernel's unique id of it: measured by
  // ProbeWatched (probe/watched_probe.h), without the table.
  uint64_t unique = 0;
  // A mount of another table, measured at its own mount point there
  // (probe/foreign_probe.h); `listed` is then true and nothing else is used.
  std::shared_ptr<const ForeignMount> foreign;
  // The reading of the table in which the caller looked `mountId` up, for
  // this call, after the table was checked for changes: the first try
  // measures against it rather than checking again (a change after the call
  // began need not be seen; one before it is in it). Null: the probe reads
  // the current one.
  std::shared_ptr<const MountSnapshot> lookedUp;
};

struct ProbeOutcome {
  enum Kind {
    kMeasured,  // mount, capacity, identity
    kFailed,    // err, syscall
    kOnward,    // `onward`: the path as it goes on from a link onto another mount,
                // after `links` links in all
    kGone,      // a listed mount no longer at its mount point
    kForeign,   // on a mount that is not in this process's table (mountId)
  };
  Kind kind = kFailed;
  int err = 0;
  const char* syscall = "";
  std::string onward;
  int links = 0;
  std::shared_ptr<const MountSnapshot> snapshot;
  // The measured mount: the kernel's account of it at the moment it was
  // measured. It is `snapshot`'s own entry where that says the same
  // (`inTable`), else `kernelMount`, which the kernel described by its
  // unique id.
  const MountEntry* mount = nullptr;
  bool inTable = false;
  std::shared_ptr<const MountEntry> kernelMount;
  uint64_t mountId = 0;
  Capacity capacity;
  double inodes = 0;
  double inodesFree = 0;
  std::string subvolumeUuid;  // btrfs: the subvolume holding the path
  std::string fsid;           // zfs: the filesystem id
  std::shared_ptr<const DeviceFacts> device;
};

// Runs on a thread of the package's own; may block as long as the
// filesystem does.
ProbeOutcome Probe(const ProbeRequest& request);
