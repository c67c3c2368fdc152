// The one way a request body reaches a file, for plain and resumable uploads alike: chunks pulled
// from the body as they arrive, each written into a sink and, when the request gave digests,
// hashed at the same time on another pool thread while the body reads the next chunk, so a digest
// costs what the slowest of reading, writing and hashing costs rather than their sum. The chunk
// hashed and written beside that read is a copy paid from the body budget (ChunkCopy); without
// room for one, the chunk is handed over in turn. After the last chunk the digests are checked
// and the sink is finished.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/body/request_body.hpp"
#include "upload/body_sink.hpp"
#include "upload/digest_check.hpp"
#include "upload/storage_error.hpp"

namespace bookdrop {

// No value: the whole body is in the sink, which has finished. However it ends, the body holds
// nothing for the caller any more (release_held), so a failed upload keeps no budgeted memory
// through what the caller does next. A sink error is Stage::file; a cancelled wait is
// Stage::client_left.
boost::asio::awaitable<std::optional<StorageError>> pump_body(http::RequestBody& body,
                                                              BodySink& sink, DigestCheck& digest);

}  // namespace bookdrop
