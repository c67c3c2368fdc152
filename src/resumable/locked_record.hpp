// An upload's record, held by one request at a time in every process that shares the library: an
// open-file-description lock on the record file, which the kernel (or the NFS lock manager) drops
// when the holder's descriptor closes, so a process that dies holds nothing. Blocking calls.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace bookdrop {

class LockedRecord {
  public:
    enum class Refusal {
        // Another request holds the record.
        busy,
        // There is no record at the path (never was, or removed meanwhile).
        missing,
        // The file system refused (the error is not kept: the request is answered 500).
        failed,
    };
    static boost::system::result<LockedRecord, Refusal> try_lock(std::string path);
    // A new record, written whole beside its name and renamed over it (data and folder synced),
    // already held.
    static boost::system::result<LockedRecord> create(std::string path, std::string_view text);

    // Writes a new record beside it, takes the lock on that one too, and renames it into place:
    // readers see the old record or the new one, and a request that opened the old file finds,
    // once the old lock is gone, that the path names another file and tries that one.
    boost::system::error_code replace(std::string_view text);
    // Unlinks the record while holding it: a waiting request then finds it missing.
    void remove();

    boost::system::result<std::string> read() const;

    LockedRecord(LockedRecord&& other) noexcept;
    LockedRecord& operator=(LockedRecord&&) = delete;
    ~LockedRecord();

  private:
    LockedRecord(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace bookdrop
