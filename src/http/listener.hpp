// The listening socket and the endless accept loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "http/router.hpp"
#include "http/server_limits.hpp"

namespace bookdrop::http {

// Resolves `host` and `port` and binds the first address that takes it (address reuse, backlog
// 1024). Throws std::system_error with the system's text, or with "could not resolve to any
// address" when resolving yields nothing.
boost::asio::ip::tcp::acceptor open_listener(boost::asio::any_io_executor executor,
                                             std::string_view host, std::string_view port);

// Never returns: each connection is served on a strand of `workers` within `limits`, accept
// errors are survived.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         boost::asio::io_context::executor_type workers,
                                         const Router& router, ServerLimits limits = {});

}  // namespace bookdrop::http
