#include "http/body/body_error.hpp"

#include <boost/beast/http/error.hpp>
#include <string>

namespace bookdrop::http {

namespace {

class BodyErrorCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "bookdrop.http.body"; }
    std::string message(int value) const override {
        switch (static_cast<BodyError>(value)) {
            case BodyError::idle:
                return "no body bytes arrived within the idle limit";
        }
        return "unknown body error";
    }
};

}  // namespace

const boost::system::error_category& body_error_category() {
    static const BodyErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(BodyError e) {
    return {static_cast<int>(e), body_error_category()};
}

bool is_malformed_body(const boost::system::error_code& ec) {
    namespace beast_http = boost::beast::http;
    static const auto& parser_errors =
        beast_http::make_error_code(beast_http::error::bad_chunk).category();
    return ec.category() == parser_errors && ec != beast_http::error::partial_message;
}

bool is_idle_body(const boost::system::error_code& ec) { return ec == BodyError::idle; }

}  // namespace bookdrop::http
