// The file an upload is written to before it becomes the target: a hidden name ending in ".part"
// (which Kavita's scanner and folder watcher skip) beside the target, so a reader never sees a
// partial upload and a failed upload leaves an earlier file of the same name untouched.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>

namespace bookdrop {

class TempFile {
public:
    // Creates the file exclusively (0666 less the umask) under an unpredictable name, so no
    // other upload or stale leftover can be mistaken for it.
    static boost::system::result<TempFile> create(const std::string& folder);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    // Removes a file that was neither committed nor discarded; this is the path taken when the
    // request is abandoned and unwinds, so it cannot wait for the blocking pool.
    ~TempFile();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Closes the file and renames it over target. On failure the file is still there to discard.
    boost::system::error_code commit(const std::string& target);
    // Closes and removes the file.
    void discard();

private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    // Empty once the file has been renamed or removed.
    std::string path_;
};

}  // namespace bookdrop
