/*
 * Writes body chunks to an upload's part file and reports each stored byte to the claim. The first
 * write opens the file and sets it to the recorded offset; later ones continue from there, with a
 * checkpoint when enough bytes or time have passed. After the last write the owner calls either
 * end or discard, which settle what the record counts.
 */
#include "resumable/part_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace bookdrop {

using boost::system::error_code;

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

PartSink::~PartSink() {
    if (fd_ >= 0) ::close(fd_);
}

error_code PartSink::write(std::string_view chunk, const std::stop_token& stop) {
    // Looked at before the stop token, so superseded_ is set even when both have asked for a stop.
    if (claim_.stop_requested()) {
        superseded_ = true;
        return boost::asio::error::operation_aborted;
    }
    if (stop.stop_requested()) return boost::asio::error::operation_aborted;
    if (fd_ < 0) {
        fd_ = ::open(claim_.record().part.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) return last_error();
        const auto offset = static_cast<off_t>(claim_.record().offset);
        // With offset 100 and a file of 130 bytes, the last 30 are cut and writing starts at 100.
        if (::ftruncate(fd_, offset) != 0 || ::lseek(fd_, offset, SEEK_SET) < 0) {
            return last_error();
        }
        claim_.appending(fd_, held_back_);
        last_checkpoint_ = std::chrono::steady_clock::now();
    }
    // written_ never exceeds the room, so the subtraction cannot wrap. With room 100 and 90
    // written, a chunk of 25 stores 10 and sets past_length_; a chunk of exactly 10 does not.
    if (room_ && chunk.size() > *room_ - written_) {
        chunk = chunk.substr(0, static_cast<std::size_t>(*room_ - written_));
        past_length_ = true;
    }
    while (!chunk.empty()) {
        const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        chunk.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
        since_checkpoint_ += static_cast<std::uint64_t>(n);
        // Counted after each partial write, so bytes stored before a later error are not lost to
        // the claim.
        claim_.wrote(static_cast<std::uint64_t>(n));
    }
    if (since_checkpoint_ >= checkpoint_bytes ||
        std::chrono::steady_clock::now() - last_checkpoint_ >= checkpoint_interval) {
        since_checkpoint_ = 0;
        last_checkpoint_ = std::chrono::steady_clock::now();
        if (auto ec = claim_.checkpoint()) return ec;
    }
    if (past_length_) return make_error_code(boost::system::errc::file_too_large);
    return {};
}

// Without a write no file was opened and no append begun, so only the record is saved.
error_code PartSink::end() { return fd_ >= 0 ? claim_.end_append() : claim_.save(); }

error_code PartSink::discard() { return fd_ >= 0 ? claim_.discard_append() : claim_.save(); }

}  // namespace bookdrop
