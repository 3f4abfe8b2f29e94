#pragma once

#include <functional>

// Reads the mount table (MountTableCache::Current, with the visibility of
// its entries worked out) on a thread of its own, for a caller that must
// not wait for it: `done(err)` runs on that thread once the table was read
// (err 0) or could not be (err set). Requests made while a reading is under
// way are answered by the next one. One thread for the process, started at
// the first request and never ended: no thread of it is still ending when
// the process exits.
void ReadTableApart(std::function<void(int err)> done);
