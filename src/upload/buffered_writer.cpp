#include "upload/buffered_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bookdrop {
namespace {

boost::system::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return {errno, boost::system::system_category()};
        }
        // A regular file never takes nothing without an error; do not spin if it does.
        if (written == 0) return {EIO, boost::system::system_category()};
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

boost::system::error_code BufferedWriter::write(std::string_view bytes) {
    if (used_ + bytes.size() > capacity) {
        if (auto ec = flush()) return ec;
    }
    if (bytes.size() >= capacity) return write_all(fd_, bytes);
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
}

boost::system::error_code BufferedWriter::flush() {
    const auto ec = write_all(fd_, std::string_view(buffer_.data(), used_));
    // Like a failed write, a failed flush leaves the file unusable, so nothing is kept for a retry.
    used_ = 0;
    return ec;
}

}  // namespace bookdrop
