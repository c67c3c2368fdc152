/*
 * Takes an open file's size from fstat; on failure size is left untouched and errno's code is
 * returned.
 */
#include "book/file_bytes.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace bookdrop::book {

std::error_code file_size(int fd, std::uint64_t& size) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {errno, std::system_category()};
    size = static_cast<std::uint64_t>(status.st_size);
    return {};
}

}  // namespace bookdrop::book
