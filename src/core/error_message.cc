/*
 * Words a failed call from its operation name and errno value, with the path added in the second
 * form: "open" and ENOENT (2) give "open failed: No such file or directory (2)".
 */
#include "core/error_message.h"

#include <cstring>

std::string CreateErrorMessage(const char* operation, int errorNumber) {
  const std::string number = std::to_string(errorNumber);
  const std::string reason = strerror(errorNumber);
  const std::string name(operation);
  return name + " failed: " + reason + " (" + number + ")";
}

std::string CreatePathErrorMessage(const char* operation, const std::string& path,
                                   int errorNumber) {
  const std::string number = std::to_string(errorNumber);
  const std::string reason = strerror(errorNumber);
  const std::string name(operation);
  return name + " failed for '" + path + "': " + reason + " (" + number + ")";
}
