// HTTP/2 failures as error codes: what a request body reports when its stream is gone, and
// nghttp2's own library errors, which end a connection.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace bookdrop::http {

enum class Http2Error {
    // The stream was reset (by the client, or by nghttp2 on a protocol error) before the request
    // body ended.
    stream_reset = 1,
};

const boost::system::error_category& http2_category();
boost::system::error_code make_error_code(Http2Error error);

// Values are nghttp2's negative library error codes (nghttp2_error).
const boost::system::error_category& nghttp2_category();
boost::system::error_code nghttp2_error_code(int library_error);

}  // namespace bookdrop::http

template <>
struct boost::system::is_error_code_enum<bookdrop::http::Http2Error> : std::true_type {};
