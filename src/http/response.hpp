// What a handler answers; the connection frames it in its own protocol.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bookdrop::http {

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static Response empty(unsigned status) { return Response{status, {}, {}}; }
    static Response text(unsigned status, std::string body) {
        return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
    }
};

}  // namespace bookdrop::http
