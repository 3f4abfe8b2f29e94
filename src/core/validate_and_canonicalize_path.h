#pragma once

#include <string>

// Checks a mount-point path and returns its canonical absolute form, with
// every symbolic link, "." and ".." and repeated slash resolved.
//
// On failure returns "" and replaces `error` with the reason; on success
// leaves `error` untouched. With `allow_nonexistent`, a missing last
// component is accepted when its parent directory resolves.
std::string ValidateAndCanonicalizePath(const std::string& path, std::string& error,
                                        bool allow_nonexistent);
