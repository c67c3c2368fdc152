// Closing an HTTP/1.1 connection whose client may still be sending (RFC 9112 §9.6): our side is
// shut first and what the client sends is read and dropped for a while, because closing a socket
// with unread bytes resets the connection, and a reset can destroy the answer before the client
// has read it (curl and Python's http.client then report a broken pipe instead of the refusal).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace bookdrop::http {

// As nginx's lingering close: a few MiB at most (and a few seconds, ServerLimits::linger), so a
// client that never stops sending cannot hold the connection.
inline constexpr std::size_t linger_bytes = 4 << 20;

// Returns once the client has closed its side, or `time` or the byte allowance is used up.
boost::asio::awaitable<void> close_lingering(boost::asio::ip::tcp::socket& socket,
                                             std::chrono::steady_clock::duration time);

}  // namespace bookdrop::http
