#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include <exception>
#include <string_view>
#include <variant>

#include "http/serve.hpp"
#include "logging/front_end.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

enum class Protocol { Undecided, Http1, Http2 };

Protocol sniff(std::string_view received) {
    constexpr std::string_view preface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
    const std::size_t n = std::min(received.size(), preface.size());
    if (received.substr(0, n) != preface.substr(0, n)) return Protocol::Http1;
    return n == preface.size() ? Protocol::Http2 : Protocol::Undecided;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const Router& router,
                                       ServerLimits limits) {
    try {
        std::string prefix;
        Protocol protocol = Protocol::Undecided;
        char buffer[NGHTTP2_CLIENT_MAGIC_LEN];
        asio::steady_timer deadline(socket.get_executor(), limits.head);
        while (protocol == Protocol::Undecided) {
            auto outcome = co_await (
                socket.async_read_some(asio::buffer(buffer, sizeof(buffer) - prefix.size()),
                                       asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::use_awaitable));
            if (outcome.index() == 1) {
                front_end::platform(LogLevel::Debug, "bookdrop::http",
                                    "connection closed: nothing was sent in time");
                co_return;
            }
            auto [ec, n] = std::get<0>(outcome);
            if (ec) {
                front_end::platform(LogLevel::Debug, "bookdrop::http",
                                    "connection closed before a request: " + ec.message());
                co_return;
            }
            prefix.append(buffer, n);
            protocol = sniff(prefix);
        }
        if (protocol == Protocol::Http2) {
            front_end::platform(LogLevel::Debug, "bookdrop::http", "protocol: HTTP/2");
            co_await serve_http2(std::move(socket), std::move(prefix), router, limits);
        } else {
            front_end::platform(LogLevel::Debug, "bookdrop::http", "protocol: HTTP/1.x");
            co_await serve_http1(std::move(socket), std::move(prefix), router, limits);
        }
    } catch (const std::exception& error) {
        // A connection's failure ends only that connection.
        front_end::platform(LogLevel::Debug, "bookdrop::http",
                            std::string("connection failed: ") + error.what());
    }
}

}  // namespace bookdrop::http
