#include "access/access_check.hpp"

#include "access/digest_fields.hpp"

namespace bookdrop {

namespace {

constexpr unsigned unauthorized_status = 401;
constexpr unsigned bad_request = 400;

}  // namespace

http::Response unauthorized() {
    auto response = http::Response::text(unauthorized_status, "Unauthorized");
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"bookdrop\"");
    return response;
}

std::variant<http::Response, DigestCheck> AccessCheck::admit(const http::Request& request,
                                                             Logging& logging) const {
    if (token_ && !token_->admits(request.headers.find("Authorization"))) {
        logging.warn("Unauthorized Upload from '" + request.peer_address + "'");
        return unauthorized();
    }
    auto fields = read_digest_fields(request.headers);
    if (!fields) {
        logging.error("Invalid Content-Digest: " + fields.error());
        return http::Response::text(bad_request, "Invalid Content-Digest");
    }
    for (const auto& ignored : fields->ignored) {
        logging.warn("Ignoring Unsupported " + ignored);
    }
    return DigestCheck(std::move(fields->expected));
}

}  // namespace bookdrop
