#include "resumable/upload_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "resumable/upload_id.hpp"
#include "runtime/blocking_pool.hpp"
#include "upload/library_file_mode.hpp"

namespace bookdrop {

namespace detail {

struct HeldUpload {
    HeldUpload(std::string id, LockedRecord lock, UploadRecord record, std::string marker)
        : id(std::move(id)), lock(std::move(lock)), record(std::move(record)),
          marker(std::move(marker)) {}

    const std::string id;
    std::atomic<bool> stop{false};
    // Taken by pool threads only (the holder's own file calls and the termination's checkpoint),
    // so that the record's writes are one after the other.
    std::mutex io;
    std::optional<LockedRecord> lock;
    UploadRecord record;
    const std::string marker;
    int part_fd = -1;
    std::uint64_t written = 0;
    // The running append counts nothing before its end: its request's Content-Digest vouches for
    // its content as a whole only.
    bool held_back = false;
};

}  // namespace detail

namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

constexpr std::string_view staged_suffix = ".new";
constexpr std::string_view marker_suffix = ".stop";
// Not ".part": the README's clean-up of stray temporary files must never match an upload that is
// only paused.
constexpr std::string_view bytes_suffix = ".bytes";

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<std::string> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool expired(const UploadRecord& record, std::int64_t now) {
    return UploadStore::remaining_seconds(record, now) == 0;
}

// Older than the idle limit by its last change: no living writer left it.
bool stale(const std::string& path, std::int64_t now) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 &&
           now - status.st_mtime >= UploadStore::idle_limit.count();
}

// The part synced and the record saved with what it holds counted; the caller holds held.io.
boost::system::error_code count_written(detail::HeldUpload& held) {
    if (!held.lock) return make_error_code(boost::system::errc::operation_canceled);
    if (held.part_fd < 0 || held.written == 0) return {};
    if (::fdatasync(held.part_fd) != 0) return last_error();
    held.record.offset += std::exchange(held.written, 0);
    held.record.touched = UploadStore::now();
    return held.lock->replace(to_text(held.record));
}

boost::system::error_code checkpoint_held(detail::HeldUpload& held) {
    return held.held_back ? boost::system::error_code{} : count_written(held);
}

}  // namespace

UploadStore::UploadStore(std::string folder, std::size_t limit)
    : folder_(std::move(folder)), limit_(limit) {}

std::int64_t UploadStore::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t UploadStore::remaining_seconds(const UploadRecord& record, std::int64_t now) {
    const std::int64_t end = std::min(record.created + max_age.count(),
                                      std::max(record.touched, record.created) + idle_limit.count());
    return std::max<std::int64_t>(end - now, 0);
}

std::string UploadStore::record_path(std::string_view id) const {
    return folder_ + "/" + std::string(id);
}

std::string UploadStore::marker_path(std::string_view id) const {
    return record_path(id) + std::string(marker_suffix);
}

// --- claims ---------------------------------------------------------------------------------------

UploadStore::Claim UploadStore::hold(std::string id, LockedRecord lock, UploadRecord record) {
    auto held = std::make_shared<detail::HeldUpload>(id, std::move(lock), std::move(record),
                                                     marker_path(id));
    std::lock_guard guard(lock_);
    held_[std::move(id)] = held;
    return Claim(*this, std::move(held));
}

void UploadStore::release(const std::string& id) {
    std::lock_guard guard(lock_);
    held_.erase(id);
}

UploadStore::Claim::Claim(Claim&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), held_(std::move(other.held_)) {}

UploadStore::Claim::~Claim() {
    if (!held_) return;
    store_->release(held_->id);
    // Closing the record gives its lock back, which on NFS is a call to the file server: on the
    // pool, like every other file call. A request waiting for the claim tries again meanwhile.
    BlockingPool::shared().post([held = std::move(held_)] {
        std::lock_guard guard(held->io);
        held->lock.reset();
    });
}

const std::string& UploadStore::Claim::id() const { return held_->id; }
UploadRecord& UploadStore::Claim::record() { return held_->record; }
const UploadRecord& UploadStore::Claim::record() const { return held_->record; }

bool UploadStore::Claim::stop_requested() const {
    return held_->stop.load(std::memory_order_relaxed);
}

bool UploadStore::Claim::stop_marked() const {
    struct stat status {};
    return ::stat(held_->marker.c_str(), &status) == 0;
}

void UploadStore::Claim::appending(int part_fd, bool held_back) {
    std::lock_guard guard(held_->io);
    held_->part_fd = part_fd;
    held_->written = 0;
    held_->held_back = held_back;
}

void UploadStore::Claim::wrote(std::uint64_t bytes) {
    std::lock_guard guard(held_->io);
    held_->written += bytes;
}

boost::system::error_code UploadStore::Claim::checkpoint() {
    std::lock_guard guard(held_->io);
    return checkpoint_held(*held_);
}

boost::system::error_code UploadStore::Claim::end_append() {
    std::lock_guard guard(held_->io);
    auto ec = count_written(*held_);
    held_->part_fd = -1;
    held_->written = 0;
    if (ec || !held_->lock) return ec;
    // What this request changed besides the offset (the length it told) is kept as well.
    return held_->lock->replace(to_text(held_->record));
}

boost::system::error_code UploadStore::Claim::discard_append() {
    std::lock_guard guard(held_->io);
    held_->part_fd = -1;
    held_->written = 0;
    if (!held_->lock) return make_error_code(boost::system::errc::operation_canceled);
    return held_->lock->replace(to_text(held_->record));
}

boost::system::error_code UploadStore::Claim::save() {
    std::lock_guard guard(held_->io);
    if (!held_->lock) return make_error_code(boost::system::errc::operation_canceled);
    return held_->lock->replace(to_text(held_->record));
}

void UploadStore::Claim::remove() {
    {
        std::lock_guard guard(held_->io);
        if (held_->lock) held_->lock->remove();
        ::unlink(held_->record.part.c_str());
        ::unlink(held_->marker.c_str());
        held_->lock.reset();
    }
    store_->remove_folder_if_empty();
}

void UploadStore::Claim::release() {
    if (!held_) return;
    store_->release(held_->id);
    const auto held = std::move(held_);
    std::lock_guard guard(held->io);
    held->lock.reset();
}

void UploadStore::Claim::forget() {
    {
        std::lock_guard guard(held_->io);
        if (held_->lock) held_->lock->remove();
        ::unlink(held_->marker.c_str());
        held_->lock.reset();
    }
    store_->remove_folder_if_empty();
}

bool UploadStore::ask_to_stop_here(std::string_view id) {
    std::lock_guard guard(lock_);
    const auto found = held_.find(std::string(id));
    if (found == held_.end()) return false;
    const auto held = found->second.lock();
    if (!held) return false;
    held->stop.store(true, std::memory_order_relaxed);
    return true;
}

void UploadStore::ask_to_stop_elsewhere(std::string_view id) {
    const std::string marker = marker_path(id);
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    // Whoever removes a record removes its marker with it; a marker made once the record had
    // already gone would have nobody left to take it away.
    if (!exists(id)) ::unlink(marker.c_str());
}

boost::system::result<UploadStore::Claim, UploadStore::ClaimRefusal> UploadStore::try_claim(
    std::string_view id, std::int64_t now) {
    if (!is_upload_id(id)) return ClaimRefusal::missing;
    auto locked = LockedRecord::try_lock(record_path(id));
    if (!locked) {
        switch (locked.error()) {
            case LockedRecord::Refusal::busy: return ClaimRefusal::busy;
            case LockedRecord::Refusal::missing: return ClaimRefusal::missing;
            case LockedRecord::Refusal::failed: return ClaimRefusal::failed;
        }
    }
    const auto text = locked->read();
    if (!text) return ClaimRefusal::failed;
    auto record = record_from_text(*text);
    if (!record) {
        // Cut short or edited by hand: the part it named is unknown, so the sweep takes it once
        // it has gone stale.
        locked->remove();
        return ClaimRefusal::missing;
    }
    ::unlink(marker_path(id).c_str());
    auto claim = hold(std::string(id), std::move(*locked), std::move(*record));
    struct stat part {};
    const bool intact = ::stat(claim.record().part.c_str(), &part) == 0 &&
                        static_cast<std::uint64_t>(part.st_size) >= claim.record().offset;
    // An upload that lost what its offset counts can only be started again.
    if (intact && !expired(claim.record(), now)) return claim;
    claim.remove();
    return ClaimRefusal::missing;
}

std::optional<UploadRecord> UploadStore::peek(std::string_view id) const {
    if (!is_upload_id(id)) return std::nullopt;
    const auto text = read_whole(record_path(id));
    return text ? record_from_text(*text) : std::nullopt;
}

bool UploadStore::exists(std::string_view id) const {
    struct stat status {};
    return is_upload_id(id) && ::stat(record_path(id).c_str(), &status) == 0;
}

// --- creation and clean-up ------------------------------------------------------------------------

boost::system::result<UploadStore::Claim, UploadStore::CreateFailure> UploadStore::create(
    UploadRecord record) {
    const std::int64_t at = record.created;
    // Counted on disk, so that every instance sharing the library sees the same uploads. Two
    // instances creating at the same moment may both take the last place.
    std::size_t count = 0, owned = 0;
    for (const auto& name : entries(folder_)) {
        if (!is_upload_id(name)) continue;
        const auto text = read_whole(record_path(name));
        const auto existing = text ? record_from_text(*text) : std::nullopt;
        if (existing && expired(*existing, at)) {
            // Removed if nobody holds it; a holder is sending bytes and makes it young again.
            auto claim = try_claim(name, at);
            if (claim) claim->release();
            if (!claim && claim.error() == ClaimRefusal::missing) continue;
        }
        ++count;
        if (existing && existing->owner == record.owner) ++owned;
    }
    if (count >= limit_ || owned >= std::max<std::size_t>(limit_ / 4, 1)) {
        return CreateFailure{CreateError::too_many, "Too Many Unfinished Uploads"};
    }
    auto id = new_upload_id();
    if (!id) return CreateFailure{CreateError::file, id.error().message()};
    record.part = folder_ + "/" + *id + std::string(bytes_suffix);
    // The folder goes with the last upload, perhaps another instance's, between our calls: a
    // few tries see it made again.
    for (int attempt = 0;; ++attempt) {
        if (::mkdir(folder_.c_str(), 0777) != 0 && errno != EEXIST) {
            return CreateFailure{CreateError::file, last_error().message()};
        }
        const int fd = ::open(record.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              file_in_progress_mode);
        if (fd < 0 && errno == ENOENT && attempt < 3) continue;
        if (fd < 0) return CreateFailure{CreateError::file, last_error().message()};
        ::close(fd);
        break;
    }
    auto lock = LockedRecord::create(record_path(*id), to_text(record));
    if (!lock) {
        ::unlink(record.part.c_str());
        return CreateFailure{CreateError::file, lock.error().message()};
    }
    return hold(std::move(*id), std::move(*lock), std::move(record));
}

void UploadStore::remove_folder_if_empty() const {
    // Fails while anything is left in it, which is the point.
    ::rmdir(folder_.c_str());
}

std::size_t UploadStore::sweep(std::int64_t now) {
    std::size_t removed = 0;
    const auto names = entries(folder_);
    for (const auto& name : names) {
        if (is_upload_id(name)) {
            const bool was_there = exists(name);
            auto claim = try_claim(name, now);
            if (claim) claim->release();
            if (!claim && claim.error() == ClaimRefusal::missing && was_there) ++removed;
            continue;
        }
        // Leftovers: a part or marker whose record is gone, a record a writer never renamed.
        const std::size_t dot = name.find('.');
        const std::string id = name.substr(0, dot);
        const std::string path = folder_ + "/" + name;
        if (dot != std::string::npos && is_upload_id(id) && !exists(id) && stale(path, now)) {
            ::unlink(path.c_str());
        }
    }
    remove_folder_if_empty();
    return removed;
}

void UploadStore::checkpoint_running_appends() {
    std::vector<std::shared_ptr<detail::HeldUpload>> running;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, held] : held_) {
            if (auto alive = held.lock()) running.push_back(std::move(alive));
        }
    }
    for (const auto& held : running) {
        // The claims stay held: the process ends with them.
        std::lock_guard guard(held->io);
        if (held->part_fd >= 0) checkpoint_held(*held);
    }
}

}  // namespace bookdrop
