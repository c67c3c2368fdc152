// Reads an HTTP/1.x request head into a Beast parser. Beast finds the end of a head only at a
// blank CRLF line, so a head whose lines end in a bare LF would never complete and the client
// would get no answer until the head time-out; such a head is refused as soon as it shows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

namespace bookdrop::http {

enum class HeadError {
    // A line of the head ends in a bare LF.
    bare_line_feed = 1,
};

const boost::system::error_category& head_error_category();
boost::system::error_code make_error_code(HeadError e);

// Completes once the client has sent something, closed or failed (read_head tells which), or
// with false once `deadline` expires. Holds nothing but the two waits meanwhile, where reading
// would hold a buffer and racing two coroutines would hold a frame for each.
boost::asio::awaitable<bool> wait_for_head(boost::asio::ip::tcp::socket& socket,
                                           boost::asio::steady_timer& deadline);

// Completes once the parser holds a whole head (the bytes after it stay in `buffer`), or with
// Beast's error, HeadError, or Beast's end_of_stream when the client closed before sending
// anything. A head larger than the buffer's limit is Beast's header_limit.
boost::asio::awaitable<boost::system::error_code> read_head(
    boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser);

}  // namespace bookdrop::http

template <>
struct boost::system::is_error_code_enum<bookdrop::http::HeadError> : std::true_type {};
