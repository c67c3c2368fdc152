// Streams a request body onto the end of an upload's part file, as far as it goes: when the body
// fails part way, or a newer request on the upload asks this one to end, what did arrive is kept.
// While it runs, checkpoints make the offset durable (part_sink.hpp), so a stop, a kill or a power
// cut mid-part costs at most one checkpoint's worth. Before returning, everything written is on
// stable storage and counted in the claim's record.
//
// A request with a Content-Digest is the exception: the digest vouches for its content as a whole,
// so nothing of it counts (no checkpoint, no partial keeping) unless all of it arrived and matched.
// Otherwise a part damaged on the way could be made durable, and told to the client as received,
// before its digest could be checked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "http/body/request_body.hpp"
#include "resumable/upload_store.hpp"
#include "upload/digest_check.hpp"
#include "upload/storage_error.hpp"
#include "upload/stream_to_file.hpp"

namespace bookdrop {

struct Appended {
    // Why the body did not arrive whole, or why the file could not take it.
    std::optional<StorageError> failure;
    // The body went on past the upload's known length; the bytes up to it are counted.
    bool past_length = false;
    // A newer request on the upload asked this one to end.
    bool superseded = false;
};

// The claim's record offset has grown by what was stored, whatever the outcome. content: the check
// of the request's Content-Digest; a mismatch is a failure of Stage::digest.
boost::asio::awaitable<Appended> append_body(http::RequestBody& body, UploadStore::Claim& claim,
                                             DigestCheck content);

}  // namespace bookdrop
