// Streams a request body onto the end of an upload's part file, as far as it goes: when the body
// fails part way, what did arrive is kept. Before returning, everything written is on stable
// storage, so the caller may count it in the offset.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "http/body/request_body.hpp"
#include "resumable/upload_record.hpp"
#include "resumable/upload_store.hpp"
#include "upload/stream_to_file.hpp"

namespace bookdrop {

struct Appended {
    // Bytes added after the record's offset, all of them flushed.
    std::uint64_t bytes = 0;
    // Why the body did not arrive whole, or why the file could not take it.
    std::optional<StorageError> failure;
    // The body went on past the upload's known length; the bytes up to it are counted.
    bool past_length = false;
    // The upload was cancelled while this ran.
    bool cancelled = false;
};

boost::asio::awaitable<Appended> append_body(http::RequestBody& body, const UploadRecord& record,
                                             const UploadStore::Claim& claim);

}  // namespace bookdrop
