// The unfinished uploads: in a hidden folder under ROOT_DIRECTORY, one record file each and one
// file holding the bytes received so far, shared by every instance that writes into the library.
// A request works on an upload only while it holds the upload's claim, a lock on the record that
// every process sees, and loads the record after taking it. What an offset counts is on stable
// storage before the offset is told to anyone. Calls marked blocking touch files and run on the
// pool; the others take a process-wide mutex for a few instructions and never touch a file.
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

#include "resumable/locked_record.hpp"
#include "resumable/upload_record.hpp"

namespace bookdrop {

namespace detail {
struct HeldUpload;
}

class UploadStore {
  public:
    // Each unfinished upload holds a file and a record; the bound keeps a client from filling
    // the disk with abandoned ones, and a quarter of it is all one client may hold.
    static constexpr std::size_t default_limit = 200;
    static constexpr std::chrono::seconds max_age = std::chrono::hours(24);
    // An upload that has received nothing for this long is removed; the client can begin again.
    static constexpr std::chrono::seconds idle_limit = std::chrono::hours(1);

    // Touches nothing: folder is made with the first upload and removed with the last.
    explicit UploadStore(std::string folder, std::size_t limit = default_limit);
    UploadStore(const UploadStore&) = delete;

    // Seconds since the epoch, the clock records are dated by.
    static std::int64_t now();
    // What is left of an upload's lifetime (by age and by idleness), never negative.
    static std::int64_t remaining_seconds(const UploadRecord& record, std::int64_t now);

    // One request's hold on one upload, from the moment the record is locked until the claim is
    // destroyed, which unlocks it. Only the holder reads or writes the record and the part.
    class Claim {
      public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        ~Claim();

        const std::string& id() const;
        // Loaded after the lock was taken; what this request changes before an append.
        UploadRecord& record();
        const UploadRecord& record() const;

        // In memory: a newer request in this process asked this one to end.
        bool stop_requested() const;
        // Blocking: a newer request in another process left the marker asking for it.
        bool stop_marked() const;

        // Blocking. An append tells the claim what it has written to the part (descriptor, bytes
        // past the record's offset) so that a checkpoint, its own or the termination's, can make
        // them durable and count them. held_back: no checkpoint counts anything of this append;
        // only its end does.
        void appending(int part_fd, bool held_back);
        void wrote(std::uint64_t bytes);
        // The part synced, then the record saved with every byte written so far counted; nothing
        // when nothing was written since the last one or the append is held back.
        boost::system::error_code checkpoint();
        // Everything written synced and counted, and the record saved; the part's descriptor is
        // the appender's again.
        boost::system::error_code end_append();
        // The same, but nothing written since the last checkpoint counted (all of a held-back
        // append): the offset stays where that left it. The bytes past it are cut off by the next
        // append.
        boost::system::error_code discard_append();

        // Blocking: the record as record() has it, on disk.
        boost::system::error_code save();
        // Blocking: record, part and marker gone.
        void remove();
        // Blocking: the record gone, the part having become the target.
        void forget();
        // Blocking: given back now rather than by the destructor, which leaves that to the pool.
        void release();

      private:
        friend class UploadStore;
        Claim(UploadStore& store, std::shared_ptr<detail::HeldUpload> held)
            : store_(&store), held_(std::move(held)) {}
        UploadStore* store_;
        std::shared_ptr<detail::HeldUpload> held_;
    };

    enum class CreateError { too_many, file };
    struct CreateFailure {
        CreateError error;
        std::string description;
    };
    // Blocking. Counts the records on disk (removing expired ones on the way), refuses when the
    // limit is reached or record.owner holds a quarter of it, then makes the part file and the
    // record (no folder in the library) and returns the creator's claim; fills record.part.
    boost::system::result<Claim, CreateFailure> create(UploadRecord record);

    enum class ClaimRefusal { busy, missing, failed };
    // Blocking. An expired upload, or one whose part has lost bytes its offset counts, is removed
    // and reported missing.
    boost::system::result<Claim, ClaimRefusal> try_claim(std::string_view id, std::int64_t now);
    // In memory: asks the holder in this process, if there is one, to end its append; false
    // when none here holds the upload.
    bool ask_to_stop_here(std::string_view id);
    // Blocking: leaves the marker that a holder in another process looks for.
    void ask_to_stop_elsewhere(std::string_view id);

    // Blocking: the record by that name (any instance's) as it is on disk, without a claim, so
    // only for what no request changes (whose it is).
    std::optional<UploadRecord> peek(std::string_view id) const;

    // Blocking. Removes every expired upload no request holds, and leftovers of writers that died;
    // returns how many uploads went.
    std::size_t sweep(std::int64_t now);

    // Blocking, at termination: every append running in this process checkpoints.
    void checkpoint_running_appends();

  private:
    bool exists(std::string_view id) const;
    std::string record_path(std::string_view id) const;
    std::string marker_path(std::string_view id) const;
    Claim hold(std::string id, LockedRecord lock, UploadRecord record);
    void release(const std::string& id);
    void remove_folder_if_empty() const;

    std::string folder_;
    std::size_t limit_;
    std::mutex lock_;
    // The uploads held by requests of this process.
    std::unordered_map<std::string, std::weak_ptr<detail::HeldUpload>> held_;
};

}  // namespace bookdrop
