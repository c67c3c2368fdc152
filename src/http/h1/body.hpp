// The body of one HTTP/1.x request. A body with a known length is read straight from the socket
// into a chunk buffer; a chunked body goes through Beast's parser, which removes the framing.
// A chunk is paid from the body budget and its buffer taken only once bytes have arrived, and both
// go back on the next request for a chunk, so a connection waiting for its client holds none.
// Every wait for the client is bounded: each read of the body by the body idle limit, the reads
// before its first byte by the body start limit as well (BodyError::idle past either), each
// interim answer's write by the send limit.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>

#include "http/body/buffer_pool.hpp"
#include "http/body/request_body.hpp"
#include "http/server_limits.hpp"

namespace bookdrop::http {

class Http1Body final : public RequestBody {
public:
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

    Http1Body(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
              Parser& parser, const ServerLimits& limits);
    ~Http1Body() override { give_back_chunk(); }

    boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk() override;
    bool data_ready() const override;
    bool complete() const override { return finished(); }
    bool awaits_continue() const override { return expects_continue_; }
    boost::asio::awaitable<void> send_interim(const InterimResponse& interim) override;
    void release_held() override { give_back_chunk(); }

    // Whether the whole body has been read, so the connection can take another request.
    bool finished() const;

    // Completes once the body has been read to its end (at once if it already has).
    boost::asio::awaitable<void> wait_finished();

private:
    boost::asio::awaitable<boost::system::error_code> send_continue_once();
    boost::system::result<std::string_view> next_sized_chunk();
    boost::asio::awaitable<boost::system::result<std::string_view>> next_parsed_chunk();
    // Parses into the chunk buffer what is already buffered or waiting on the socket, so that
    // consecutive small chunks fill one buffer rather than each costing a budget payment and a
    // hand-off to the writer; never waits (Beast's read stops after each chunk header and data).
    boost::system::error_code parse_waiting();
    boost::system::result<std::string_view> note_if_finished(
        boost::system::result<std::string_view> chunk);
    // Completes once bytes (or the end of the stream) can be read without waiting.
    boost::asio::awaitable<boost::system::error_code> wait_readable();
    // Writes an interim answer within the send limit; a failure fails the body.
    boost::asio::awaitable<boost::system::error_code> write_interim(std::string_view head);

    boost::asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expects_continue_;
    bool chunked_;
    // A body with a known length: all of it, and what is left to read.
    const std::uint64_t length_;
    std::uint64_t remaining_;
    // The limit of the next read: the start limit only bounds a body that has brought nothing.
    std::chrono::steady_clock::duration read_limit() const;
    const std::chrono::steady_clock::duration start_limit_;
    const std::chrono::steady_clock::duration idle_limit_;
    bool started_ = false;
    const std::chrono::steady_clock::duration send_limit_;
    // Bounds the one read or write of the body in progress.
    boost::asio::steady_timer limit_;
    // An interim answer could not be written: the client is gone or does not read.
    boost::system::error_code broken_;
    // Never expires: cancelled to wake wait_finished.
    boost::asio::steady_timer finished_signal_;
    // Takes a buffer of `capacity` once the body budget has paid for it.
    boost::asio::awaitable<boost::system::error_code> take_chunk(std::size_t capacity);
    void give_back_chunk();

    BufferPool::Buffer chunk_;
};

}  // namespace bookdrop::http
