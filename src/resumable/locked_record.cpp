/*
 * Holds a record file through an open, locked descriptor and changes it only by renaming a new,
 * already locked file over it. try_lock takes an existing record and create makes one; both hand
 * back an object whose destructor closes the descriptor and so gives up the lock. Because replace
 * swaps the file behind the path, a lock counts only if the path still names the locked file.
 */
#include "resumable/locked_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace bookdrop {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// The whole file, for writing: a write lock needs a descriptor open for writing.
bool lock(int fd) {
    // Zeroed fields matter: start and length 0 cover the file to its end however it grows, and an
    // open-file-description lock requires l_pid to be 0.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // This does not wait: a conflicting lock makes it fail at once. Two separate opens conflict
    // even within one process, which a classic per-process lock would not give.
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

boost::system::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

boost::system::error_code sync_folder_of(const std::string& path) {
    // The path needs a slash: "/a/b" gives the folder "/a".
    const std::string folder = path.substr(0, path.rfind('/'));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const auto ec = ::fsync(fd) == 0 ? boost::system::error_code{} : last_error();
    ::close(fd);
    return ec;
}

// Written whole beside its name and renamed over it; left open and locked.
boost::system::result<int> write_locked_record(const std::string& path, std::string_view text) {
    const std::string staged = path + ".new";
    const int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    // Locked before the rename, so the path never names a new record that another request could
    // take first.
    auto ec = lock(fd) ? write_all(fd, text) : last_error();
    // The data is synced before the rename, or a power cut could leave the name on an incomplete
    // record; the folder sync afterwards makes the rename itself last.
    if (!ec && ::fdatasync(fd) != 0) ec = last_error();
    if (!ec && ::rename(staged.c_str(), path.c_str()) != 0) ec = last_error();
    if (!ec) ec = sync_folder_of(path);
    if (ec) {
        ::close(fd);
        ::unlink(staged.c_str());
        return ec;
    }
    return fd;
}

}  // namespace

boost::system::result<LockedRecord> LockedRecord::create(std::string path, std::string_view text) {
    auto written = write_locked_record(path, text);
    if (!written) return written.error();
    return LockedRecord(*written, std::move(path));
}

boost::system::result<LockedRecord, LockedRecord::Refusal> LockedRecord::try_lock(
    std::string path) {
    // A holder that replaces the record between our open and our lock makes us try again; more
    // than a few rounds means the record is being written constantly, which is a busy holder.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? Refusal::missing : Refusal::failed;
        if (!lock(fd)) {
            // Kept first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            if (error == EAGAIN || error == EACCES) return Refusal::busy;
            return Refusal::failed;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) {
            const int error = errno;
            ::close(fd);
            return error == ENOENT ? Refusal::missing : Refusal::failed;
        }
        // If a holder swapped inode 10 for inode 11 after our open, we may hold the lock on 10
        // while the path names 11. That lock protects nothing, so it is dropped and the new file
        // is tried.
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return LockedRecord(fd, std::move(path));
        }
        ::close(fd);
    }
    return Refusal::busy;
}

boost::system::error_code LockedRecord::replace(std::string_view text) {
    // The old descriptor is closed only once the new one is locked and in place, so the claim has
    // no gap. On failure fd_ keeps the old file and its lock.
    auto written = write_locked_record(path_, text);
    if (!written) return written.error();
    ::close(std::exchange(fd_, *written));
    return {};
}

void LockedRecord::remove() { ::unlink(path_.c_str()); }

boost::system::result<std::string> LockedRecord::read() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        // Reads at its own offset because the descriptor's position stands at the end after
        // write_all; a plain read would find nothing there.
        const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// The moved-from object is left with -1, so the descriptor, and the lock with it, is released
// once.
LockedRecord::LockedRecord(LockedRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockedRecord::~LockedRecord() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace bookdrop
