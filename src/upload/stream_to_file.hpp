// Stores a request body at a path: makes the folder if it is missing, then streams the body into
// a temporary file beside the target and moves it into place once every byte has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "book/book_metadata_step.hpp"
#include "http/body/request_body.hpp"
#include "upload/digest_check.hpp"
#include "upload/storage_error.hpp"

namespace bookdrop {

// No value means the body is stored at path, replacing any earlier file. On an error nothing has
// changed at path (folders made on the way stay), and the body holds none of its memory any more.
// The digest is fed with every byte and checked before the file is put in place; then the book
// step, if any, runs on the complete file.
boost::asio::awaitable<std::optional<StorageError>> stream_to_file(
    std::string path, http::RequestBody& body, DigestCheck digest = {},
    book::BookMetadataStep* book_step = nullptr);

}  // namespace bookdrop
