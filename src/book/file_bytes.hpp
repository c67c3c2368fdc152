// The size of an open file; whole reads and writes at an offset are runtime/file_io's.
#pragma once

#include <cstdint>
#include <system_error>

namespace bookdrop::book {

// The file's size, or an error.
std::error_code file_size(int fd, std::uint64_t& size);

}  // namespace bookdrop::book
