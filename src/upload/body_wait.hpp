// Waiting for a request body's next bytes on behalf of a file being written, and what a failed
// wait means for the upload. Shared by every way a body reaches a file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <string_view>

#include "http/body/request_body.hpp"
#include "upload/storage_error.hpp"

namespace bookdrop {

// The next chunk, or asio::error::timed_out once none has come within limit. Only a wait on the
// network needs the timer: a chunk that is already there costs none.
boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk_within(
    http::RequestBody& body, boost::asio::steady_timer& idle,
    std::chrono::steady_clock::duration limit);

// What a failed next_chunk_within says about the client: idle, malformed body or gone.
StorageError::Stage stage_of_body_failure(const boost::system::error_code& ec);

}  // namespace bookdrop
