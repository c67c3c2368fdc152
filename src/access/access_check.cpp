#include "access/access_check.hpp"

namespace bookdrop {

namespace {

constexpr unsigned unauthorized_status = 401;

}  // namespace

http::Response unauthorized() {
    auto response = http::Response::text(unauthorized_status, "Unauthorized");
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"bookdrop\"");
    return response;
}

std::optional<http::Response> AccessCheck::refusal(const http::Request& request,
                                                   Logging& logging) const {
    if (token_ && !token_->admits(request.headers.find("Authorization"))) {
        logging.warn("Unauthorized Upload from '" + request.client_address + "'");
        return unauthorized();
    }
    return std::nullopt;
}

}  // namespace bookdrop
