// What a handler answers; the connection frames it in its own protocol.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bookdrop::http {

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body that lives as long as the program (the embedded page), sent from where it lies: an
    // answer repeated on every stream of every connection must not cost a copy each. When set,
    // it is the body and `body` stays empty.
    std::string_view static_body = {};
    // Over HTTP/2 the stream is reset with REFUSED_STREAM instead, which tells the client that
    // nothing of the request was done and it may send it again; HTTP/1.x answers as usual.
    bool refuse_stream = false;

    std::string_view content() const { return static_body.empty() ? body : static_body; }

    static Response empty(unsigned status) { return Response{status, {}, {}}; }
    static Response text(unsigned status, std::string body) {
        return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
    }
};

}  // namespace bookdrop::http
