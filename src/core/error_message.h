#pragma once

#include <string>

// "<operation> failed: <strerror(errorNumber)> (<errorNumber>)"
std::string CreateErrorMessage(const char* operation, int errorNumber);

// "<operation> failed for '<path>': <strerror(errorNumber)> (<errorNumber>)"
// The path is inserted as stored bytes, unquoted and unescaped.
std::string CreatePathErrorMessage(const char* operation, const std::string& path, int errorNumber);
