// Stores a request body at a path: makes the folder if it is missing, then streams the body into
// a temporary file beside the target and moves it into place once every byte has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "upload/digest_check.hpp"
#include "http/body/request_body.hpp"

namespace bookdrop {

// A body that brings no byte for this long ends its upload: the client has most likely gone
// without closing, and the upload holds a file and a place among those in progress.
inline constexpr std::chrono::minutes body_idle_limit{10};

struct StorageError {
    enum class Stage {
        // The target folder was missing and could not be made; nothing was read or written.
        folder,
        // Creating, filling or moving the file failed.
        file,
        // The body's framing is broken: the client's error.
        malformed_body,
        // The client left before its body ended, or the request was abandoned.
        client_left,
        // No body bytes arrived within the idle limit.
        body_idle,
        // The whole body arrived but does not match a digest its sender gave; the description
        // says which and both values.
        digest,
    };
    Stage stage;
    std::string description;
};

// No value means the body is stored at path, replacing any earlier file. On an error nothing has
// changed at path (folders made on the way stay). The digest is fed with every byte and checked
// before the file is put in place.
boost::asio::awaitable<std::optional<StorageError>> stream_to_file(
    std::string path, http::RequestBody& body,
    std::chrono::steady_clock::duration idle_limit = body_idle_limit, DigestCheck digest = {});

}  // namespace bookdrop
