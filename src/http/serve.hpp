// Entry points of the two protocols and of the listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "http/router.hpp"

namespace bookdrop::http {

// How long a client may take to send a request head, counted from the moment the connection is
// idle (HTTP/1.x: just opened, or its previous answer written; HTTP/2: no stream open and no frame
// received), and over HTTP/2 also from the first frame of a stream's head: guards against clients
// that hold connections open with nothing or with a trickle of header bytes. Bodies have no limit:
// a stalled upload is allowed to resume.
inline constexpr std::chrono::seconds default_head_timeout{60};
// How long writes to a client may make no progress before its connection is closed: a client
// that stops reading must not hold its connection and its handlers' answers for ever.
inline constexpr std::chrono::seconds default_write_timeout{60};

// Serves one connection whose first bytes (already read) are in `prefix`. Runs on the
// connection's strand: nothing of one connection runs at once.
boost::asio::awaitable<void> serve_http1(
    boost::asio::ip::tcp::socket socket, std::string prefix, const Router& router,
    std::chrono::steady_clock::duration head_timeout = default_head_timeout);
boost::asio::awaitable<void> serve_http2(
    boost::asio::ip::tcp::socket socket, std::string prefix, const Router& router,
    std::chrono::steady_clock::duration head_timeout = default_head_timeout,
    std::chrono::steady_clock::duration write_timeout = default_write_timeout);

// Reads until the first bytes tell the protocol, then hands over to serve_http1 or serve_http2.
// Everything of one connection runs on the socket's executor, which must be a strand.
boost::asio::awaitable<void> serve_connection(
    boost::asio::ip::tcp::socket socket, const Router& router,
    std::chrono::steady_clock::duration head_timeout = default_head_timeout);

}  // namespace bookdrop::http
