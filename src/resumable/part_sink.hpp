// An upload's part file as the body pump's sink: written from the record's offset on, up to the
// upload's length if it has one. Bytes past the offset are what a process that died mid-append
// wrote and never counted; they are cut off and sent again by the client.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>

#include "resumable/upload_record.hpp"
#include "resumable/upload_store.hpp"
#include "upload/body_sink.hpp"

namespace bookdrop {

class PartSink final : public BodySink {
  public:
    // room: how many bytes the part may still take (none: no limit).
    PartSink(const UploadRecord& record, std::optional<std::uint64_t> room,
             const UploadStore::Claim& claim)
        : record_(record), room_(room), claim_(claim) {}
    PartSink(const PartSink&) = delete;
    ~PartSink();

    // The calls below block. A write refuses once the upload is cancelled, and writes only what
    // fits in the room and refuses the rest; either ends the body's storing.
    boost::system::error_code write(std::string_view chunk, const std::stop_token& stop) override;
    // The part stays a part: what makes its bytes count is sync, which follows however the body
    // ended.
    boost::system::error_code finish() override { return {}; }

    // Everything written so far onto stable storage: the count of bytes that may be reported.
    boost::system::result<std::uint64_t> sync();

    bool past_length() const { return past_length_; }
    bool cancelled() const { return cancelled_; }

  private:
    const UploadRecord& record_;
    const std::optional<std::uint64_t> room_;
    const UploadStore::Claim& claim_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    bool past_length_ = false;
    bool cancelled_ = false;
};

}  // namespace bookdrop
