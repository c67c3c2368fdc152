#include "upload/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

namespace bookdrop {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// 128 random bits as hex: nobody can guess the name and pre-create or link it.
boost::system::result<std::string> random_name() {
    std::array<unsigned char, 16> bits;
    std::size_t filled = 0;
    while (filled < bits.size()) {
        const ssize_t n = ::getrandom(bits.data() + filled, bits.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        filled += static_cast<std::size_t>(n);
    }
    constexpr std::string_view digits = "0123456789abcdef";
    constexpr std::string_view suffix = ".part";
    std::string name = ".";
    name.reserve(1 + 2 * bits.size() + suffix.size());
    for (const unsigned char byte : bits) {
        name += digits[byte >> 4];
        name += digits[byte & 0xf];
    }
    name += suffix;
    return name;
}

}  // namespace

boost::system::result<TempFile> TempFile::create(const std::string& folder) {
    // A clash of 128 random bits means something is wrong with the random source; a few tries
    // are enough to tell that apart from bad luck.
    for (int attempt = 0;; ++attempt) {
        auto name = random_name();
        if (!name) return name.error();
        std::string path = folder + "/" + *name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile(fd, std::move(path));
        if (errno != EEXIST || attempt == 3) return last_error();
    }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
    other.path_.clear();
}

TempFile::~TempFile() { discard(); }

boost::system::error_code TempFile::commit(const std::string& target) {
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0) return last_error();
    if (::rename(path_.c_str(), target.c_str()) != 0) return last_error();
    path_.clear();
    return {};
}

void TempFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace bookdrop
