#include "runtime/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bookdrop {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

boost::system::error_code nothing_moved() { return {EIO, boost::system::system_category()}; }

}  // namespace

boost::system::error_code read_at(int fd, std::uint64_t offset, std::size_t length,
                                  std::string& out) {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return nothing_moved();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

boost::system::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return nothing_moved();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

boost::system::error_code sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const int synced = ::fsync(fd);
    const auto ec = synced == 0 ? boost::system::error_code{} : last_error();
    ::close(fd);
    return ec;
}

}  // namespace bookdrop
