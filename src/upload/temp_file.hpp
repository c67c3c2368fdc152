// The file an upload is written to before it becomes the target. Where the file system allows
// (ext4, XFS, Btrfs, tmpfs) it has no name at all until it is complete, so a process killed
// mid-upload, by whatever signal, leaves nothing behind and a reader never sees a partial upload.
// Where it does not (NFS, CIFS, most FUSE file systems) it is a hidden name ending in ".part"
// beside the target, which Kavita's scanner skips and a termination signal removes. Either way a
// failed upload leaves an earlier file of the same name untouched.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>

namespace bookdrop {

class TempFile {
public:
    enum class Naming {
        // Unnamed, falling back to a named file where the file system refuses that.
        unnamed_where_possible,
        // Always named, as on a file system without unnamed files.
        named,
    };

    // 0600 until committed, inside folder.
    static boost::system::result<TempFile> create(const std::string& folder,
                                                  Naming naming = Naming::unnamed_where_possible);

    // A named file that an earlier request wrote (a resumable upload's part), taken over so that
    // it is committed or removed like any other.
    static boost::system::result<TempFile> adopt(const std::string& folder,
                                                 const std::string& path);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    // Removes a file that was neither committed nor discarded; this is the path taken when the
    // request is abandoned and unwinds, so it cannot wait for the blocking pool.
    ~TempFile();

    // Open for reading as well, so that the complete book can be read before it is put in place.
    int fd() const { return fd_; }
    bool named() const { return !path_.empty(); }

    // Gives the file the library's mode and puts it at target, replacing an earlier file there.
    // The client is told its book is stored once this returns, so the data reaches stable storage
    // before the name does, and the folder holding the name after it. On failure the file is
    // still there to discard.
    boost::system::error_code commit(const std::string& target);
    // Closes the file and removes it, if it has a name.
    void discard();

private:
    TempFile(int fd, std::string folder, std::string path)
        : fd_(fd), folder_(std::move(folder)), path_(std::move(path)) {}

    boost::system::error_code commit_unnamed(const std::string& target);
    boost::system::error_code commit_named(const std::string& target);

    int fd_;
    std::string folder_;
    // The named file's path; empty for an unnamed file and once the file is gone or in place.
    std::string path_;
};

}  // namespace bookdrop
