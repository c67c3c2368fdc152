#include "http/body/body_error.hpp"

#include <boost/beast/http/error.hpp>

namespace bookdrop::http {

bool is_malformed_body(const boost::system::error_code& ec) {
    namespace beast_http = boost::beast::http;
    static const auto& parser_errors =
        beast_http::make_error_code(beast_http::error::bad_chunk).category();
    return ec.category() == parser_errors && ec != beast_http::error::partial_message;
}

}  // namespace bookdrop::http
