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
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <variant>

#include "http/h1/body.hpp"
#include "http/h1/head_check.hpp"
#include "http/h1/head_reader.hpp"
#include "http/h1/lingering_close.hpp"
#include "http/peer_address.hpp"
#include "http/serve.hpp"
#include "http/within_limit.hpp"
#include "logging/front_end.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bounds every framing element the connection buffers: the head, and within a chunked body each
// chunk-size line with its extensions and the trailer section.
constexpr std::uint32_t head_limit = 64 * 1024;
constexpr std::string_view target = "bookdrop::http";

Response answer_to_bad_head(const error_code& ec) {
    if (ec == beast::http::error::header_limit) return Response::empty(431);
    return Response::text(400, "Malformed HTTP request: " + ec.message());
}

// Within the send limit: a client that does not read must not hold its connection for ever.
asio::awaitable<error_code> write_response(tcp::socket& socket, const Response& response,
                                           unsigned version, bool keep_alive, bool head_only,
                                           const ServerLimits& limits) {
    using Body = beast::http::span_body<const char>;
    beast::http::response<Body> message(static_cast<beast::http::status>(response.status), version);
    for (const auto& [name, value] : response.headers) message.set(name, value);
    const std::string_view content = response.content();
    message.body() = Body::value_type(content.data(), content.size());
    message.keep_alive(keep_alive);
    // A 204 carries no Content-Length at all (RFC 9110, 8.6); Beast would add "0".
    if (response.status != 204) message.prepare_payload();
    beast::http::response_serializer<Body> serializer(message);
    asio::steady_timer limit(socket.get_executor());
    // Not a conditional expression: g++ 12 runs the co_await of both of its arms.
    if (head_only) {
        co_return co_await within_limit(
            limit, limits.send, beast::http::async_write_header(socket, serializer, asio::deferred),
            asio::error::timed_out);
    }
    co_return co_await within_limit(limit, limits.send,
                                    beast::http::async_write(socket, serializer, asio::deferred),
                                    asio::error::timed_out);
}

// Completes only when the client has gone away (reset the connection or broke it) after sending
// its whole request, so that a handler still working on it can be stopped. A client that only
// closed its sending side has sent everything and still reads the answer: that is noted in
// `half_closed` and the wait goes on, as it does for pipelined bytes of a next request.
asio::awaitable<void> watch_for_departure(tcp::socket& socket, Http1Body& body, bool& half_closed) {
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
        if (peeked < 0) co_return;
        half_closed = peeked == 0;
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

// An answer given before the request was read to its end; the client may still be sending.
asio::awaitable<void> refuse(tcp::socket& socket, const Response& response,
                             const ServerLimits& limits) {
    const error_code ec = co_await write_response(socket, response, 11, false, false, limits);
    if (!ec) co_await close_lingering(socket, limits.linger);
}

// One request, from its head to its answer; true: the connection can take another. Its own
// coroutine, so that what a request needs (the parser, the request, the answer) is not part of
// what a connection holds while it waits for the next one.
asio::awaitable<bool> serve_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                    asio::steady_timer& deadline, const Router& router,
                                    const std::string& peer, const ServerLimits& limits) {
    beast::http::request_parser<beast::http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(head_limit);
    auto outcome = co_await (read_head(socket, buffer, parser) || deadline.async_wait(use_tuple));
    if (outcome.index() == 1) {
        front_end::platform(LogLevel::Debug, target,
                            "connection closed: no whole request head in time");
        co_return false;
    }
    auto ec = std::get<0>(outcome);
    if (ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset) {
        co_return false;
    }
    if (ec) {
        front_end::platform(LogLevel::Debug, target, "malformed request head: " + ec.message());
        co_await refuse(socket, answer_to_bad_head(ec), limits);
        co_return false;
    }
    const auto& head = parser.get();
    if (auto refusal = refuse_head(head, head.version(), head.target())) {
        front_end::platform(LogLevel::Debug, target, "request refused: " + refusal->body);
        co_await refuse(socket, *refusal, limits);
        co_return false;
    }
    const unsigned version = head.version();
    const bool head_only = head.method() == beast::http::verb::head;
    const bool wants_keep_alive = head.keep_alive();
    Http1Body body(socket, buffer, parser, limits);
    Request request{std::string(head.method_string()), origin_form(head.target()),
                    headers_of(parser), body};
    request.peer_address = peer;
    if (front_end::enabled(LogLevel::Debug)) {
        front_end::platform(
            LogLevel::Debug, target,
            "request " + request.method + " " + std::string(path_of(request.target)));
    }
    Response response;
    bool half_closed = false;
    try {
        auto outcome =
            co_await (router.dispatch(request) || watch_for_departure(socket, body, half_closed));
        if (outcome.index() == 1) {
            front_end::platform(LogLevel::Debug, target, "client left before the answer");
            co_return false;
        }
        response = std::move(std::get<0>(outcome));
    } catch (const std::exception& error) {
        front_end::platform(LogLevel::Error, target,
                            std::string("request handler failed: ") + error.what());
        response = Response::text(500, "Internal Server Error");
    }
    // Bytes of an unread body would be taken for the next request, so such a connection ends.
    const bool read_whole = body.finished();
    const bool keep_alive = wants_keep_alive && read_whole && !half_closed;
    ec = co_await write_response(socket, response, version, keep_alive, head_only, limits);
    if (ec) {
        front_end::platform(LogLevel::Debug, target, "answer not written: " + ec.message());
        co_return false;
    }
    if (keep_alive) co_return true;
    if (read_whole) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        co_await close_lingering(socket, limits.linger);
    }
    co_return false;
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::string prefix, const Router& router,
                                  ServerLimits limits) {
    beast::flat_buffer buffer(head_limit);
    buffer.commit(asio::buffer_copy(buffer.prepare(prefix.size()), asio::buffer(prefix)));
    std::string().swap(prefix);
    // Asked once: the client is the same for the connection's life, and asking for every request
    // on a kept-alive connection would cost a system call each.
    const std::string peer = peer_address(socket);
    for (;;) {
        asio::steady_timer deadline(socket.get_executor(), limits.head);
        // A connection waiting for its client holds no read buffer: most of them never send again.
        if (buffer.size() == 0) {
            buffer.shrink_to_fit();
            if (!co_await wait_for_head(socket, deadline)) {
                front_end::platform(LogLevel::Debug, target, "connection closed: idle for too long");
                co_return;
            }
        }
        if (!co_await serve_request(socket, buffer, deadline, router, peer, limits)) co_return;
    }
}

}  // namespace bookdrop::http
