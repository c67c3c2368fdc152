// Whole reads and writes at an offset of an open file, retried across short transfers and EINTR.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace bookdrop::book {

// Fills out with length bytes from offset; an end of file before that is an error (EIO).
std::error_code read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out);
std::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes);
// The file's size, or an error.
std::error_code file_size(int fd, std::uint64_t& size);

}  // namespace bookdrop::book
