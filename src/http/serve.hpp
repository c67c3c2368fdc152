// Entry points of the two protocols and of the listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "http/router.hpp"

namespace bookdrop::http {

// Serves one connection whose first bytes (already read) are in `prefix`.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string prefix,
                                         const Router& router);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string prefix,
                                         const Router& router);

// Reads until the first bytes tell the protocol, then hands over to serve_http1 or serve_http2.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const Router& router);

}  // namespace bookdrop::http
