// Whole transfers at an offset of an open file and the sync of a folder, with the retry rules in
// one place: EINTR and short transfers are retried; a transfer that moves nothing without an
// error is EIO, never a spin (a regular file does not take nothing on a write, and on a read it
// is the end of the file before the bytes asked for).
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace bookdrop {

// Fills out with length bytes from offset.
boost::system::error_code read_at(int fd, std::uint64_t offset, std::size_t length,
                                  std::string& out);
boost::system::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes);

// Makes the folder's entries durable, such as a file just linked or renamed into it.
boost::system::error_code sync_folder(const std::string& folder);

}  // namespace bookdrop
