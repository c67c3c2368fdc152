/*
 * Turns two sets of numbers, this server's own HTTP/2 failures and nghttp2's library codes, into
 * boost error codes that can print their own message. Each set has its own category, so equal
 * numbers from the two never compare equal.
 */
#include "http/h2/error.hpp"

#include <nghttp2/nghttp2.h>

#include <string>

namespace bookdrop::http {

namespace {

class Http2Category final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "http2"; }
    std::string message(int value) const override {
        switch (static_cast<Http2Error>(value)) {
            case Http2Error::stream_reset:
                return "HTTP/2 stream reset";
        }
        return "unknown HTTP/2 error";
    }
};

class Nghttp2Category final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "nghttp2"; }
    std::string message(int value) const override { return nghttp2_strerror(value); }
};

}  // namespace

const boost::system::error_category& http2_category() {
    // One object per process, made on first use: a category without an id compares by address, so
    // a second instance would match nothing.
    static const Http2Category category;
    return category;
}

boost::system::error_code make_error_code(Http2Error error) {
    return {static_cast<int>(error), http2_category()};
}

const boost::system::error_category& nghttp2_category() {
    static const Nghttp2Category category;
    return category;
}

boost::system::error_code nghttp2_error_code(int library_error) {
    return {library_error, nghttp2_category()};
}

}  // namespace bookdrop::http
