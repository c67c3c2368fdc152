// What waits unread in a socket, looked at without taking anything. Asio may report a socket
// readable whose bytes a read has taken since (it remembers an edge that came while nobody
// waited), so a connection that must ask for the body budget before it reads looks first.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace bookdrop::http {

enum class Unread {
    bytes,
    // The client closed or reset: a read reports which, and takes nothing from the budget.
    end,
    nothing,
};

Unread unread(boost::asio::ip::tcp::socket& socket);

}  // namespace bookdrop::http
