/*
 * Resolves a path with realpath and, if it is missing and the caller allows that, resolves its
 * parent and appends the last component. Each failure goes through Fail, which stores the reason,
 * logs it and yields the empty string that callers take as failure.
 */
#include "core/validate_and_canonicalize_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/debug_log.h"
#include "core/error_message.h"

namespace {

std::string Fail(std::string& error, std::string text, const char* logFormat) {
  error = std::move(text);
  DebugLog(logFormat, error.c_str());
  return std::string();
}

}  // namespace

std::string ValidateAndCanonicalizePath(const std::string& path, std::string& error,
                                        bool allow_nonexistent) {
  DebugLog("[ValidateAndCanonicalizePath] Validating path: %s (allow_nonexistent: %d)",
           path.c_str(), allow_nonexistent ? 1 : 0);

  if (path.empty()) {
    return Fail(error, "Empty path provided", "[ValidateAndCanonicalizePath] %s");
  }
  // realpath takes a C string and would stop at the NUL byte, resolving a shorter path than the
  // one given.
  if (memchr(path.data(), '\0', path.size()) != nullptr) {
    return Fail(error, "Invalid path containing null byte", "[ValidateAndCanonicalizePath] %s");
  }

  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) {
    std::string canonical(resolved);
    DebugLog("[ValidateAndCanonicalizePath] Canonicalized: %s -> %s", path.c_str(),
             canonical.c_str());
    return canonical;
  }
  // Saved at once, since later calls may change errno. Only ENOENT can lead on to the parent
  // check; a refusal such as EACCES fails even with allow_nonexistent.
  const int err = errno;
  if (err != ENOENT || !allow_nonexistent) {
    return Fail(error, CreatePathErrorMessage("realpath", path, err),
                "[ValidateAndCanonicalizePath] Failed: %s");
  }

  DebugLog("[ValidateAndCanonicalizePath] Path doesn't exist, validating parent");
  // Splits at the last slash: "/mnt/new" gives "/mnt" and "new", "/new" gives "/" and "new", and a
  // bare "new" is looked up in the current directory.
  const std::string::size_type slash = path.rfind('/');
  std::string parent;
  std::string leaf;
  if (slash == std::string::npos) {
    parent = ".";
    leaf = path;
  } else if (slash == 0) {
    parent = "/";
    leaf = path.substr(1);
  } else {
    parent = path.substr(0, slash);
    leaf = path.substr(slash + 1);
  }

  if (realpath(parent.c_str(), resolved) == nullptr) {
    const int parentErr = errno;
    return Fail(error, CreatePathErrorMessage("realpath (parent)", parent, parentErr),
                "[ValidateAndCanonicalizePath] Parent validation failed: %s");
  }
  const std::string canonicalParent(resolved);
  // The root already ends in a slash, so joining it like other parents would give "//new".
  std::string result = canonicalParent == "/" ? "/" + leaf : canonicalParent + "/" + leaf;
  DebugLog("[ValidateAndCanonicalizePath] Validated non-existent path: %s -> %s", path.c_str(),
           result.c_str());
  return result;
}
