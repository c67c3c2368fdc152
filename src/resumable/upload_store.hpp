// The unfinished uploads: one record file each in a hidden folder under ROOT_DIRECTORY, and each
// upload's bytes in a hidden part file beside its target, so completing it is a rename on the same
// file system. Both survive the process; what an upload's offset counts is on stable storage
// before the offset is told to anyone. The calls that touch files block and run on the pool.
#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "resumable/upload_record.hpp"

namespace bookdrop {

class UploadStore {
  public:
    // Each unfinished upload holds a file in the library and a record; the bound keeps a client
    // from filling the disk with abandoned ones.
    static constexpr std::size_t default_limit = 200;
    static constexpr std::chrono::seconds max_age = std::chrono::hours(24);

    // Counts the records in folder (blocking; called at start-up); folder is made when the first
    // upload is created.
    explicit UploadStore(std::string folder, std::size_t limit = default_limit);

    // Seconds since the epoch, the clock records are dated by.
    static std::int64_t now();
    // What is left of an upload's lifetime, never negative.
    static std::int64_t remaining_seconds(const UploadRecord& record, std::int64_t now);

    // The request appending to an upload, while it runs. A cancellation (DELETE) is seen by the
    // appender between chunks and keeps it from writing the record again.
    class Claim {
      public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        ~Claim();
        bool cancelled() const;
        const std::string& id() const { return id_; }

      private:
        friend class UploadStore;
        Claim(UploadStore& store, std::string id) : store_(&store), id_(std::move(id)) {}
        UploadStore* store_;
        std::string id_;
    };
    // None while another request appends to the upload.
    std::optional<Claim> claim(std::string_view id);

    enum class CreateError { too_many, folder, file };
    struct CreateFailure {
        CreateError error;
        std::string description;
    };
    // Makes the target's folder if missing, an empty part file and the record; fills record.part.
    boost::system::result<std::string, CreateFailure> create(UploadRecord& record);

    // The record of an upload that exists and has not expired. An expired upload, or one whose
    // part has lost bytes its offset counts, is removed and reported missing.
    std::optional<UploadRecord> load(std::string_view id, std::int64_t now);

    // Writes the record again (after an append); refused once the upload has been cancelled.
    boost::system::error_code save(const Claim& claim, const UploadRecord& record);

    // The record and the part file; a running append sees it as a cancellation.
    void remove(std::string_view id, const UploadRecord& record);
    // The record only: the part has become the target.
    void forget(std::string_view id);

    // Removes every expired upload (and leftovers of records being written); returns how many.
    std::size_t sweep(std::int64_t now);

  private:
    std::string record_path(std::string_view id) const;
    bool remove_record_locked(std::string_view id);
    void release(const std::string& id);

    std::string folder_;
    std::size_t limit_;
    std::mutex lock_;
    std::size_t count_ = 0;
    // Uploads being appended to, and whether each has been cancelled since.
    std::unordered_map<std::string, bool> claimed_;
};

}  // namespace bookdrop
