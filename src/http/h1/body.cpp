#include "http/h1/body.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <sys/socket.h>

#include "http/body/body_budget.hpp"
#include "http/body/body_error.hpp"
#include "http/within_limit.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using ChunkResult = boost::system::result<std::string_view>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What one read of a chunked body may bring into the connection's buffer; the buffer's own limit
// (the head limit) bounds it further.
constexpr std::size_t framed_read_size = 64 * 1024;

}  // namespace

Http1Body::Http1Body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                     const ServerLimits& limits)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      expects_continue_(parser.get().version() >= 11 &&
                        beast::iequals(parser.get()[beast::http::field::expect], "100-continue")),
      chunked_(parser.chunked()),
      length_(parser.content_length().value_or(0)),
      remaining_(length_),
      start_limit_(limits.body_start),
      idle_limit_(limits.body_idle),
      send_limit_(limits.send),
      limit_(socket.get_executor()),
      finished_signal_(socket.get_executor(), boost::asio::steady_timer::time_point::max()) {}

bool Http1Body::finished() const { return chunked_ ? parser_.is_done() : remaining_ == 0; }

bool Http1Body::data_ready() const {
    if (finished()) return true;
    error_code ignored;
    return buffer_.size() > 0 || socket_.available(ignored) > 0;
}

asio::awaitable<void> Http1Body::wait_finished() {
    if (finished()) co_return;
    co_await finished_signal_.async_wait(use_tuple);
}

std::chrono::steady_clock::duration Http1Body::read_limit() const {
    return started_ ? idle_limit_ : std::min(start_limit_, idle_limit_);
}

ChunkResult Http1Body::note_if_finished(ChunkResult chunk) {
    if (chunk && !chunk->empty()) started_ = true;
    // A failed body holds nothing: the buffer is shared with other uploads, and whoever sees the
    // failure may go on to other work (or wait for the library) before the body is destroyed.
    if (!chunk) give_back_chunk();
    if (finished()) finished_signal_.cancel();
    return chunk;
}

asio::awaitable<error_code> Http1Body::send_continue_once() {
    if (!expects_continue_) co_return error_code{};
    expects_continue_ = false;
    co_return co_await write_interim("HTTP/1.1 100 Continue\r\n\r\n");
}

asio::awaitable<error_code> Http1Body::write_interim(std::string_view head) {
    if (!broken_) {
        broken_ = co_await within_limit(
            limit_, send_limit_, asio::async_write(socket_, asio::buffer(head), asio::deferred),
            asio::error::timed_out);
    }
    co_return broken_;
}

asio::awaitable<void> Http1Body::send_interim(const InterimResponse& interim) {
    if (parser_.get().version() < 11) co_return;
    std::string head = "HTTP/1.1 " + std::to_string(interim.status) + " " + interim.reason + "\r\n";
    for (const auto& [name, value] : interim.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // A failed write means the client has gone, which the next read of the body reports.
    co_await write_interim(head);
}

asio::awaitable<ChunkResult> Http1Body::next_chunk() {
    // The handler is done with the previous chunk.
    give_back_chunk();
    if (finished()) co_return std::string_view{};
    if (broken_) co_return broken_;
    // The client is told to go on only once a handler has accepted the request and wants its body.
    if (auto ec = co_await send_continue_once()) co_return ec;
    if (buffer_.size() == 0) {
        if (auto ec = co_await wait_readable()) co_return ec;
    }
    // Not a conditional expression: g++ 12 runs the co_await of both of its arms.
    if (chunked_) {
        if (auto ec = co_await take_chunk(BufferPool::largest)) co_return ec;
        co_return note_if_finished(co_await next_parsed_chunk());
    }
    // Sized by the whole body, not what is left of it: the tail of a large body in a small
    // buffer would leave the stock holding buffers of both sizes after large uploads.
    if (auto ec = co_await take_chunk(BufferPool::capacity_for(static_cast<std::size_t>(
            std::min<std::uint64_t>(length_, BufferPool::largest))))) {
        co_return ec;
    }
    co_return note_if_finished(next_sized_chunk());
}

asio::awaitable<error_code> Http1Body::take_chunk(std::size_t capacity) {
    if (auto ec = co_await BodyBudget::process().acquire(capacity)) co_return ec;
    chunk_ = BufferPool::take(capacity);
    co_return error_code{};
}

void Http1Body::give_back_chunk() {
    if (!chunk_) return;
    BodyBudget::process().release(chunk_.capacity());
    chunk_.reset();
}

asio::awaitable<error_code> Http1Body::wait_readable() {
    // A wake is no promise of bytes: the poller can report readiness that the head's reads have
    // since used up, and the read that follows would then block this thread until the client sends
    // again. Only bytes, the end of the stream or an error end the wait, all within the one limit.
    const auto deadline = std::chrono::steady_clock::now() + read_limit();
    for (;;) {
        char byte;
        const ssize_t peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const int error = errno;
        if (peeked >= 0) co_return error_code{};
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) co_return error_code{};
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return BodyError::idle;
        if (auto ec = co_await within_limit(
                limit_, left, socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::deferred),
                BodyError::idle)) {
            co_return ec;
        }
    }
}

ChunkResult Http1Body::next_sized_chunk() {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_.capacity()));
    // Bytes that arrived together with the head come first. The head's last read holds only a
    // few hundred body bytes, too few to be worth a chunk (and a hand-off to the file writer) of
    // their own, so they are topped up with what is already waiting on the socket.
    std::size_t taken = asio::buffer_copy(asio::buffer(chunk_.data(), want), buffer_.data());
    buffer_.consume(taken);
    error_code ec;
    if (taken == 0) {
        // The socket is readable: bytes, the end of the stream or an error, so this never waits.
        taken = socket_.read_some(asio::buffer(chunk_.data(), want), ec);
        if (ec == asio::error::eof) return beast::http::error::partial_message;
        if (ec) return ec;
    } else if (taken < want) {
        // One read that never waits, rather than asking first how much is there and then reading
        // it. Nothing there, the end of the stream or a failure all show again on the next read.
        const ssize_t more = ::recv(socket_.native_handle(), chunk_.data() + taken, want - taken,
                                    MSG_DONTWAIT);
        if (more > 0) taken += static_cast<std::size_t>(more);
    }
    remaining_ -= taken;
    return std::string_view(chunk_.data(), taken);
}

asio::awaitable<ChunkResult> Http1Body::next_parsed_chunk() {
    for (;;) {
        auto& body = parser_.get().body();
        body.data = chunk_.data();
        body.size = chunk_.capacity();
        body.more = true;
        // Bounded whatever the buffer holds: bytes left over from the last read (a chunk's CRLF,
        // half a size line) do not make the rest of the body arrive.
        const error_code ec = co_await within_limit(
            limit_, read_limit(),
            beast::http::async_read_some(socket_, buffer_, parser_, asio::deferred),
            BodyError::idle);
        if (ec && ec != beast::http::error::need_buffer) {
            if (ec == beast::http::error::end_of_stream) co_return beast::http::error::partial_message;
            co_return ec;
        }
        if (auto failed = parse_waiting()) co_return failed;
        const std::size_t taken = chunk_.capacity() - body.size;
        if (taken > 0) co_return std::string_view(chunk_.data(), taken);
        if (parser_.is_done()) co_return std::string_view{};
    }
}

error_code Http1Body::parse_waiting() {
    const auto& body = parser_.get().body();
    while (body.size > 0 && !parser_.is_done()) {
        if (buffer_.size() > 0) {
            error_code ec;
            const std::size_t used = parser_.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == beast::http::error::need_buffer) return error_code{};
            if (ec && ec != beast::http::error::need_more) return ec;
            if (!ec && used > 0) continue;
        }
        // Only bytes already waiting: the end of the stream, a failure or nothing there all show
        // on the next bounded read.
        const auto space = buffer_.prepare(beast::read_size(buffer_, framed_read_size));
        if (space.size() == 0) return error_code{};
        const ssize_t got = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (got <= 0) return error_code{};
        buffer_.commit(static_cast<std::size_t>(got));
    }
    return error_code{};
}

}  // namespace bookdrop::http
