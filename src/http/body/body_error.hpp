// Why a request body failed, as a handler must tell it apart: a body whose framing is broken is
// the client's error and gets an answer saying so; any other failure (a body cut short, a reset
// connection or stream) means the client has left and there is nobody to answer.
#pragma once

#include <boost/system/error_code.hpp>

namespace bookdrop::http {

bool is_malformed_body(const boost::system::error_code& ec);

}  // namespace bookdrop::http
