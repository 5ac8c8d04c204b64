// Whole-file reading with the operating system's error text.
#pragma once

#include <string>

#include "quorvane/base/error.hpp"

namespace quorvane {

// The bytes of the file at `path`. Failure is Error::Io with "<system message> (os error N)".
Result<std::string> read_file(const std::string& path);

}  // namespace quorvane
