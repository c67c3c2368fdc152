// Where an HTTP/2 connection waits before it has any state of its own. nghttp2's session and
// ours take about 20 KB a connection, and a connection the body budget has no room for could
// not use them yet: it waits here holding its socket alone, until its client has sent something
// and the budget admits it to read, as an HTTP/1.1 connection waits for its first chunk buffer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace bookdrop::http {

// How long the bodies holding the budget may stand still while a connection waits here before it
// asks them to give back what they can spare, as every other waiter does at once. While they
// move it waits patiently: each stream that gave its share back let another connection in, and
// every connection let in keeps its session for as long as it lives (200 uploads on as many
// connections had 200 sessions at once). Stalled uploads holding the budget keep it out no
// longer than this.
inline constexpr std::chrono::seconds lobby_patience{1};

// True once the connection holds one stream's start of the body budget, which is the caller's
// from then on (Http2Flow takes it over as its admission); false, holding nothing, when the
// client sent nothing more within `idle_limit`. Whatever the client sent stays unread.
boost::asio::awaitable<bool> wait_in_lobby(boost::asio::ip::tcp::socket& socket,
                                           std::chrono::steady_clock::duration idle_limit);

}  // namespace bookdrop::http
