/*
 * Hands the finished message to std::runtime_error, whose what() returns it.
 */
#include "core/fs_exception.h"

namespace Zavolt {

FSException::FSException(const std::string& message) : std::runtime_error(message) {}

}  // namespace Zavolt
