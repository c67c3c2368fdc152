#include "resumable/upload_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "resumable/upload_id.hpp"

namespace bookdrop {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

constexpr std::string_view being_written = ".new";

boost::system::error_code sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const auto ec = ::fsync(fd) == 0 ? boost::system::error_code{} : last_error();
    ::close(fd);
    return ec;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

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

// Written beside its final name, flushed, then renamed over it: a crash leaves the old record or
// the new one, never half of one.
boost::system::error_code write_durably(const std::string& path, std::string_view text) {
    const std::string staged = path + std::string(being_written);
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    auto ec = write_all(fd, text);
    if (!ec && ::fdatasync(fd) != 0) ec = last_error();
    ::close(fd);
    if (!ec && ::rename(staged.c_str(), path.c_str()) != 0) ec = last_error();
    if (ec) {
        ::unlink(staged.c_str());
        return ec;
    }
    return sync_folder(folder_of(path));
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

bool expired(const UploadRecord& record, std::int64_t now) {
    return UploadStore::remaining_seconds(record, now) == 0;
}

}  // namespace

UploadStore::UploadStore(std::string folder, std::size_t limit)
    : folder_(std::move(folder)), limit_(limit) {
    for (const auto& name : entries(folder_)) {
        if (is_upload_id(name)) ++count_;
    }
}

std::int64_t UploadStore::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t UploadStore::remaining_seconds(const UploadRecord& record, std::int64_t now) {
    const std::int64_t left = record.created + max_age.count() - now;
    return left > 0 ? left : 0;
}

std::string UploadStore::record_path(std::string_view id) const {
    return folder_ + "/" + std::string(id);
}

UploadStore::Claim::Claim(Claim&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), id_(std::move(other.id_)) {}

UploadStore::Claim::~Claim() {
    if (store_) store_->release(id_);
}

bool UploadStore::Claim::cancelled() const {
    std::lock_guard guard(store_->lock_);
    const auto found = store_->claimed_.find(id_);
    return found == store_->claimed_.end() || found->second;
}

std::optional<UploadStore::Claim> UploadStore::claim(std::string_view id) {
    std::lock_guard guard(lock_);
    if (!claimed_.emplace(std::string(id), false).second) return std::nullopt;
    return Claim(*this, std::string(id));
}

void UploadStore::release(const std::string& id) {
    std::lock_guard guard(lock_);
    claimed_.erase(id);
}

boost::system::result<std::string, UploadStore::CreateFailure> UploadStore::create(
    UploadRecord& record) {
    std::lock_guard guard(lock_);
    if (count_ >= limit_) return CreateFailure{CreateError::too_many, "Too Many Unfinished Uploads"};
    const std::string folder = folder_of(record.target);
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return CreateFailure{CreateError::folder, made.message()};
    // Made with the first upload, so that a library only ever sent plain uploads stays as it was.
    std::filesystem::create_directories(folder_, made);
    if (made) return CreateFailure{CreateError::file, made.message()};
    auto id = new_upload_id();
    if (!id) return CreateFailure{CreateError::file, id.error().message()};
    // Hidden and ending in ".part", which Kavita's scanner skips.
    record.part = folder + "/." + *id + ".part";
    const int fd = ::open(record.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return CreateFailure{CreateError::file, last_error().message()};
    ::close(fd);
    auto ec = sync_folder(folder);
    if (!ec) ec = write_durably(record_path(*id), to_text(record));
    if (ec) {
        ::unlink(record.part.c_str());
        return CreateFailure{CreateError::file, ec.message()};
    }
    ++count_;
    return std::move(*id);
}

std::optional<UploadRecord> UploadStore::load(std::string_view id, std::int64_t now) {
    if (!is_upload_id(id)) return std::nullopt;
    const auto text = read_whole(record_path(id));
    if (!text) return std::nullopt;
    auto record = record_from_text(*text);
    struct stat part {};
    const bool intact = record && ::stat(record->part.c_str(), &part) == 0 &&
                        static_cast<std::uint64_t>(part.st_size) >= record->offset;
    if (intact && !expired(*record, now)) return record;
    // An upload that lost what its offset counts can only be started again.
    if (record) {
        remove(id, *record);
    } else {
        std::lock_guard guard(lock_);
        remove_record_locked(id);
    }
    return std::nullopt;
}

boost::system::error_code UploadStore::save(const Claim& claim, const UploadRecord& record) {
    std::lock_guard guard(lock_);
    const auto found = claimed_.find(claim.id());
    if (found == claimed_.end() || found->second) {
        return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    }
    return write_durably(record_path(claim.id()), to_text(record));
}

bool UploadStore::remove_record_locked(std::string_view id) {
    if (::unlink(record_path(id).c_str()) != 0) return false;
    if (count_ > 0) --count_;
    return true;
}

void UploadStore::remove(std::string_view id, const UploadRecord& record) {
    std::lock_guard guard(lock_);
    if (const auto found = claimed_.find(std::string(id)); found != claimed_.end()) {
        found->second = true;
    }
    remove_record_locked(id);
    ::unlink(record.part.c_str());
}

void UploadStore::forget(std::string_view id) {
    std::lock_guard guard(lock_);
    remove_record_locked(id);
}

std::size_t UploadStore::sweep(std::int64_t now) {
    std::size_t removed = 0;
    for (const auto& name : entries(folder_)) {
        if (name.ends_with(being_written)) {
            // A record whose writer died before renaming it; records are written under the lock.
            std::lock_guard guard(lock_);
            ::unlink((folder_ + "/" + name).c_str());
            continue;
        }
        if (!is_upload_id(name)) continue;
        const auto text = read_whole(record_path(name));
        auto record = text ? record_from_text(*text) : std::nullopt;
        if (record && !expired(*record, now)) continue;
        {
            std::lock_guard guard(lock_);
            if (claimed_.contains(name)) continue;
        }
        if (record) {
            remove(name, *record);
        } else {
            std::lock_guard guard(lock_);
            remove_record_locked(name);
        }
        ++removed;
    }
    return removed;
}

}  // namespace bookdrop
