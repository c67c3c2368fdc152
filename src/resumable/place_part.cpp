/*
 * Moves a complete part to its target path, and can tell beforehand whether the target's folder is
 * possible. place_part makes the folders, runs the caller's last step, sets the mode and then
 * renames, falling back to a copy across file systems. Once the folders exist, every outcome uses
 * the part up: it becomes the target or is deleted. Only a folder failure leaves it where it was.
 */
#include "resumable/place_part.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "upload/library_file_mode.hpp"
#include "upload/temp_file.hpp"

namespace bookdrop {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

boost::system::error_code copy_into(const std::string& part, TempFile& copy) {
    const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return last_error();
    boost::system::error_code ec;
    for (;;) {
        // With null offsets both descriptors' own positions are used and advanced, so each round
        // goes on where the last ended. One call moves at most 1 GiB and may move less; 0 means
        // the end of the part.
        const ssize_t n = ::copy_file_range(in, nullptr, copy.fd(), nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec = last_error();
        if (n <= 0) break;
    }
    ::close(in);
    return ec;
}

boost::system::error_code sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const auto ec = ::fsync(fd) == 0 ? boost::system::error_code{} : last_error();
    ::close(fd);
    return ec;
}

// A refusal by prepare carries no error of its own and is reported as io_error.
boost::system::error_code prepared(const std::string& part,
                                   const std::function<bool(int fd)>& prepare) {
    const int fd = ::open(part.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return last_error();
    boost::system::error_code ec;
    if (!prepare(fd)) {
        ec = make_error_code(boost::system::errc::io_error);
    } else if (::fdatasync(fd) != 0) {
        // What the step changed is on stable storage before the name is, as the rest is.
        ec = last_error();
    }
    ::close(fd);
    return ec;
}

}  // namespace

Placed place_part(const std::string& part, const std::string& target,
                  const std::function<bool(int fd)>& prepare) {
    const std::string folder = target.substr(0, target.rfind('/'));
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    // Folders that already exist are no error here. The part is not deleted on this path, and
    // folder_failed lets the caller tell it from the failures below.
    if (made) return Placed{true, {made.value(), boost::system::system_category()}};
    if (auto ec = prepared(part, prepare)) {
        ::unlink(part.c_str());
        return Placed{false, ec};
    }
    // The part was the service's alone while it arrived; the book is the library's.
    if (::chmod(part.c_str(), library_file_mode()) != 0) {
        const auto failed = last_error();
        ::unlink(part.c_str());
        return Placed{false, failed};
    }
    // The folder is synced only after a successful rename, since that is what makes the new name
    // survive a power cut.
    auto ec = ::rename(part.c_str(), target.c_str()) == 0 ? sync_folder(folder) : last_error();
    if (ec == boost::system::errc::cross_device_link) {
        // The copy is made in the target's folder, so it is on the target's file system and the
        // rename's obstacle is gone. The part is deleted afterwards whether or not the copy
        // succeeded.
        auto copy = TempFile::create(folder);
        ec = copy ? copy_into(part, *copy) : copy.error();
        if (!ec) ec = copy->commit(target);
        ::unlink(part.c_str());
        return Placed{false, ec};
    }
    // A part that cannot be put in place is of no further use: the upload is over.
    if (ec) ::unlink(part.c_str());
    return Placed{false, ec};
}

// Walks up from the target's folder to the nearest path that exists. For "/lib/a/b/c" with only
// "/lib" present, "/lib/a/b" and "/lib/a" are missing and "/lib" is a folder, so the answer is no
// error.
boost::system::error_code folder_could_be_made(const std::string& target) {
    std::string path = target.substr(0, target.rfind('/'));
    for (;;) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0) {
            if (S_ISDIR(status.st_mode)) return {};
            return make_error_code(boost::system::errc::not_a_directory);
        }
        // A file in the middle of the path ends here too: if "/lib/a" is a file, stat on
        // "/lib/a/b" gives ENOTDIR rather than ENOENT.
        if (errno != ENOENT) return last_error();
        const std::size_t slash = path.rfind('/');
        // Nothing is left to check: the parent is the root or, for a relative path, the working
        // directory.
        if (slash == std::string::npos || slash == 0) return {};
        path.resize(slash);
    }
}

}  // namespace bookdrop
