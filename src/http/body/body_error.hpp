// Why a request body failed, as a handler must tell it apart: a body whose framing is broken is
// the client's error and gets an answer saying so; a body that brought no byte within the idle
// limit gets an answer saying that; any other failure (a body cut short, a reset connection or
// stream) means the client has left and there is nobody to answer.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace bookdrop::http {

enum class BodyError {
    // No byte of the body arrived within the server's body idle limit while its handler waited.
    idle = 1,
};

const boost::system::error_category& body_error_category();
boost::system::error_code make_error_code(BodyError e);

bool is_malformed_body(const boost::system::error_code& ec);
bool is_idle_body(const boost::system::error_code& ec);

}  // namespace bookdrop::http

template <>
struct boost::system::is_error_code_enum<bookdrop::http::BodyError> : std::true_type {};
