// HTTP/1.x: one request at a time per connection, body pulled from the socket only when the
// handler asks for it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <variant>

#include "http/http1_body.hpp"
#include "http/serve.hpp"
#include "logging/front_end.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t head_limit = 64 * 1024;
constexpr std::string_view target = "bookdrop::http";

Response answer_to_bad_head(const error_code& ec) {
    if (ec == beast::http::error::header_limit) return Response::empty(431);
    return Response::text(400, "Malformed HTTP request: " + ec.message());
}

asio::awaitable<error_code> write_response(tcp::socket& socket, const Response& response,
                                           unsigned version, bool keep_alive, bool head_only) {
    beast::http::response<beast::http::string_body> message(
        static_cast<beast::http::status>(response.status), version);
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.body() = response.body;
    message.keep_alive(keep_alive);
    message.prepare_payload();
    beast::http::response_serializer<beast::http::string_body> serializer(message);
    if (head_only) {
        auto [ec, n] = co_await beast::http::async_write_header(socket, serializer, use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await beast::http::async_write(socket, serializer, use_tuple);
    co_return ec;
}

// Completes only when the client has gone away (or broke the connection) after sending its whole
// request, so that a handler still working on it can be stopped. Pipelined bytes of a next request
// mean the client is still there: then it waits until the handler ends.
asio::awaitable<void> watch_for_departure(tcp::socket& socket, Http1Body& body) {
    co_await body.wait_finished();
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return;
        }
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) continue;
        if (ec) co_return;
        char byte;
        const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (peeked <= 0) co_return;
        break;
    }
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
}

Headers headers_of(const beast::http::request_parser<beast::http::buffer_body>& parser) {
    Headers headers;
    for (const auto& field : parser.get()) {
        headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    return headers;
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::string prefix, const Router& router,
                                  std::chrono::steady_clock::duration head_timeout) {
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(prefix.size()), asio::buffer(prefix)));
    for (;;) {
        beast::http::request_parser<beast::http::buffer_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(head_limit);
        asio::steady_timer deadline(socket.get_executor(), head_timeout);
        auto outcome = co_await (beast::http::async_read_header(socket, buffer, parser, use_tuple) ||
                                 deadline.async_wait(use_tuple));
        if (outcome.index() == 1) {
            front_end::platform(LogLevel::Debug, target, "connection closed: no request head in time");
            co_return;
        }
        auto [ec, n] = std::get<0>(outcome);
        if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset) {
            co_return;
        }
        if (ec) {
            front_end::platform(LogLevel::Debug, target, "malformed request head: " + ec.message());
            co_await write_response(socket, answer_to_bad_head(ec), 11, false, false);
            co_return;
        }
        const auto& head = parser.get();
        const unsigned version = head.version();
        const bool head_only = head.method() == beast::http::verb::head;
        const bool wants_keep_alive = head.keep_alive();
        Http1Body body(socket, buffer, parser);
        Request request{std::string(head.method_string()), std::string(head.target()),
                        headers_of(parser), body};
        if (front_end::enabled(LogLevel::Debug)) {
            front_end::platform(LogLevel::Debug, target,
                                "request " + request.method + " " +
                                    std::string(path_of(request.target)));
        }
        Response response;
        try {
            auto outcome = co_await (router.dispatch(request) || watch_for_departure(socket, body));
            if (outcome.index() == 1) {
                front_end::platform(LogLevel::Debug, target, "client left before the answer");
                co_return;
            }
            response = std::move(std::get<0>(outcome));
        } catch (const std::exception& error) {
            front_end::platform(LogLevel::Error, target,
                                std::string("request handler failed: ") + error.what());
            response = Response::text(500, "Internal Server Error");
        }
        // Bytes of an unread body would be taken for the next request, so such a connection ends.
        const bool keep_alive = wants_keep_alive && body.finished();
        ec = co_await write_response(socket, response, version, keep_alive, head_only);
        if (ec || !keep_alive) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace bookdrop::http
