#include "http/http1_body.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace bookdrop::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using ChunkResult = boost::system::result<std::string_view>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Http1Body::Http1Body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      expects_continue_(parser.get().version() >= 11 &&
                        beast::iequals(parser.get()[beast::http::field::expect], "100-continue")),
      chunked_(parser.chunked()),
      remaining_(parser.content_length().value_or(0)),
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

ChunkResult Http1Body::note_if_finished(ChunkResult chunk) {
    if (finished()) finished_signal_.cancel();
    return chunk;
}

asio::awaitable<error_code> Http1Body::send_continue_once() {
    if (!expects_continue_) co_return error_code{};
    expects_continue_ = false;
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(interim), use_tuple);
    co_return ec;
}

asio::awaitable<ChunkResult> Http1Body::next_chunk() {
    if (finished()) co_return std::string_view{};
    // The client is told to go on only once a handler has accepted the request and wants its body.
    if (auto ec = co_await send_continue_once()) co_return ec;
    // Not a conditional expression: g++ 12 runs the co_await of both of its arms.
    if (chunked_) co_return note_if_finished(co_await next_parsed_chunk());
    co_return note_if_finished(co_await next_sized_chunk());
}

asio::awaitable<ChunkResult> Http1Body::next_sized_chunk() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_size));
    std::size_t taken = 0;
    if (buffer_.size() > 0) {
        // Bytes that arrived together with the head, topped up with what is already waiting on
        // the socket: the head's last read holds only a few hundred body bytes, too few to be
        // worth a chunk (and a hand-off to the file writer) of their own.
        taken = asio::buffer_copy(asio::buffer(chunk_.data(), want), buffer_.data());
        buffer_.consume(taken);
        error_code ec;
        const std::size_t waiting = taken < want ? socket_.available(ec) : 0;
        if (!ec && waiting > 0) {
            // Never blocks: at least this much is there. A failure shows again on the next read.
            taken += socket_.read_some(
                asio::buffer(chunk_.data() + taken, std::min(want - taken, waiting)), ec);
        }
    } else {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_.data(), want), use_tuple);
        if (ec == asio::error::eof) co_return beast::http::error::partial_message;
        if (ec) co_return ec;
        taken = n;
    }
    remaining_ -= taken;
    co_return std::string_view(chunk_.data(), taken);
}

asio::awaitable<ChunkResult> Http1Body::next_parsed_chunk() {
    for (;;) {
        auto& body = parser_.get().body();
        body.data = chunk_.data();
        body.size = chunk_.size();
        body.more = true;
        auto [ec, n] = co_await beast::http::async_read_some(socket_, buffer_, parser_, use_tuple);
        if (ec && ec != beast::http::error::need_buffer) {
            if (ec == beast::http::error::end_of_stream) co_return beast::http::error::partial_message;
            co_return ec;
        }
        const std::size_t taken = chunk_.size() - body.size;
        if (taken > 0) co_return std::string_view(chunk_.data(), taken);
        if (parser_.is_done()) co_return std::string_view{};
    }
}

}  // namespace bookdrop::http
