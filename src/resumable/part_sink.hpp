// An upload's part file as the body pump's sink: written from the record's offset on, up to the
// upload's length if it has one, each write counted in the claim so that a checkpoint (every
// checkpoint_bytes and checkpoint_interval, and the termination's) can make it durable. Bytes
// past the offset are what a process that died mid-append wrote and never counted; they are cut
// off and sent again by the client.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "resumable/upload_store.hpp"
#include "upload/body_sink.hpp"

namespace bookdrop {

inline constexpr std::uint64_t checkpoint_bytes = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds checkpoint_interval{10};

class PartSink final : public BodySink {
  public:
    // room: how many bytes the part may still take (none: no limit). held_back: the request's
    // content is checked as a whole, so no checkpoint counts any of it (UploadStore::Claim).
    PartSink(UploadStore::Claim& claim, std::optional<std::uint64_t> room, bool held_back)
        : claim_(claim), room_(room), held_back_(held_back) {}
    PartSink(const PartSink&) = delete;
    ~PartSink();

    // The calls below block. A write refuses once a newer request asked the append to end, and
    // writes only what fits in the room and refuses the rest; either ends the body's storing.
    boost::system::error_code write(std::string_view chunk, const std::stop_token& stop) override;
    // The part stays a part: what makes its bytes count is end, which follows however the body
    // ended.
    boost::system::error_code finish() override { return {}; }

    // Everything written onto stable storage and counted in the claim's record, which is saved.
    boost::system::error_code end();
    // The record saved without what was written since the last checkpoint: the content was not
    // what its request said, or did not arrive whole for a held-back append.
    boost::system::error_code discard();

    bool past_length() const { return past_length_; }
    bool superseded() const { return superseded_; }

  private:
    UploadStore::Claim& claim_;
    const std::optional<std::uint64_t> room_;
    const bool held_back_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t since_checkpoint_ = 0;
    std::chrono::steady_clock::time_point last_checkpoint_;
    bool past_length_ = false;
    bool superseded_ = false;
};

}  // namespace bookdrop
