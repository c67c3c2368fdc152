// Stores a request body at a path: makes the folder if it is missing, then streams the body into
// a temporary file beside the target and moves it into place once every byte has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "http/request_body.hpp"

namespace bookdrop {

struct StorageError {
    enum class Stage {
        // The target folder was missing and could not be made; nothing was read or written.
        folder,
        // Creating, filling or moving the file failed, or the request was abandoned.
        file,
    };
    Stage stage;
    std::string description;
};

// No value means the body is stored at path, replacing any earlier file. On an error nothing has
// changed at path (folders made on the way stay).
boost::asio::awaitable<std::optional<StorageError>> stream_to_file(std::string path,
                                                                   http::RequestBody& body);

}  // namespace bookdrop
