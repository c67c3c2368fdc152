#include "http/h2/stream.hpp"

namespace bookdrop::http {

void Http2RequestHead::add(std::string_view name, std::string_view value) {
    size_ += name.size() + value.size() + 32;
    if (size_ > http2_limits::max_header_list_size) {
        too_large_ = true;
        headers_ = Headers();
    }
    if (too_large_) return;
    if (name == ":method") {
        method_ = value;
    } else if (name == ":path") {
        target_ = value;
    } else if (name == ":authority") {
        authority_ = value;
    } else if (!name.starts_with(':')) {
        headers_.add(std::string(name), std::string(value));
    }
}

Request Http2RequestHead::take_request(RequestBody& body) {
    if (!authority_.empty() && !headers_.find("host")) headers_.add("host", std::move(authority_));
    return Request{method_, std::move(target_), std::move(headers_), body};
}

}  // namespace bookdrop::http
