#pragma once

#include <stdexcept>
#include <string>

namespace Zavolt {

// A failed filesystem or library call; what() is the full, worded text.
class FSException : public std::runtime_error {
 public:
  explicit FSException(const std::string& message);
};

}  // namespace Zavolt
