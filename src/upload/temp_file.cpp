#include "upload/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>

#include "runtime/file_io.hpp"
#include "runtime/random_bits.hpp"
#include "upload/library_file_mode.hpp"
#include "upload/named_temp_files.hpp"

namespace bookdrop {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

constexpr char suffix[] = ".part";

// 128 random bits as hex: nobody can guess the name and pre-create or link it while the upload
// is being written under it.
boost::system::result<std::string> random_name() {
    auto bits = random_bits();
    if (!bits) return bits.error();
    constexpr std::string_view digits = "0123456789abcdef";
    std::string name = ".";
    name.reserve(1 + 2 * bits->size() + sizeof suffix);
    for (const unsigned char byte : *bits) {
        name += digits[byte >> 4];
        name += digits[byte & 0xf];
    }
    name += suffix;
    return name;
}

// The short-lived name a complete unnamed file is linked under before it is renamed over the
// target. Its content is already final, so it needs no secrecy: the process and a counter make it
// unique here, and an exclusive link keeps instances on other machines sharing the folder apart.
std::string link_name(const std::string& folder) {
    static std::atomic<std::uint64_t> counter{0};
    // The process never forks, so its ID is asked once rather than for every replaced file.
    static const pid_t process = ::getpid();
    return folder + "/." + std::to_string(process) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + suffix;
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

boost::system::result<TempFile> create_named(const std::string& folder,
                                             const auto& make) {
    // A clash of 128 random bits means something is wrong with the random source; a few tries
    // are enough to tell that apart from bad luck.
    for (int attempt = 0;; ++attempt) {
        auto name = random_name();
        if (!name) return name.error();
        std::string path = folder + "/" + *name;
        const int fd = named_temp_files::open_recorded(path, O_RDWR | O_EXCL | O_CLOEXEC,
                                                        file_in_progress_mode);
        if (fd >= 0) return make(fd, std::move(path));
        if (errno != EEXIST || attempt == 3) return last_error();
    }
}

}  // namespace

boost::system::result<TempFile> TempFile::create(const std::string& folder, Naming naming) {
    auto make = [&folder](int fd, std::string path) {
        return TempFile(fd, folder, std::move(path));
    };
    if (naming == Naming::unnamed_where_possible) {
        const int fd =
            ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, file_in_progress_mode);
        if (fd >= 0) return make(fd, std::string());
        // EOPNOTSUPP: the file system has no unnamed files; EISDIR: the kernel predates them.
        if (errno != EOPNOTSUPP && errno != EISDIR) return last_error();
    }
    return create_named(folder, make);
}

boost::system::result<TempFile> TempFile::adopt(const std::string& folder,
                                               const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return last_error();
    return TempFile(fd, folder, path);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      path_(std::exchange(other.path_, std::string())) {}

TempFile::~TempFile() { discard(); }

boost::system::error_code TempFile::commit(const std::string& target) {
    if (fd_ < 0) return boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
    if (::fchmod(fd_, library_file_mode()) != 0) return last_error();
    auto ec = named() ? commit_named(target) : commit_unnamed(target);
    if (ec) return ec;
    ::close(std::exchange(fd_, -1));
    return {};
}

boost::system::error_code TempFile::commit_unnamed(const std::string& target) {
    // The data before the name: a name that survives a power loss then never holds less.
    if (::fdatasync(fd_) != 0) return last_error();
    const std::string self = proc_path(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return sync_folder(folder_);
    }
    if (errno != EEXIST) return last_error();
    for (int attempt = 0;; ++attempt) {
        const std::string staged = link_name(folder_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::rename(staged.c_str(), target.c_str()) != 0) {
                const auto failed = last_error();
                ::unlink(staged.c_str());
                return failed;
            }
            return sync_folder(folder_);
        }
        if (errno != EEXIST || attempt == 3) return last_error();
    }
}

boost::system::error_code TempFile::commit_named(const std::string& target) {
    if (::fdatasync(fd_) != 0) return last_error();
    if (::rename(path_.c_str(), target.c_str()) != 0) return last_error();
    named_temp_files::forget(std::exchange(path_, std::string()));
    return sync_folder(folder_);
}

void TempFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (named()) {
        ::unlink(path_.c_str());
        named_temp_files::forget(std::exchange(path_, std::string()));
    }
}

}  // namespace bookdrop
