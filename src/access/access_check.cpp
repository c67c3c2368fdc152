#include "access/access_check.hpp"

#include "access/digest_fields.hpp"

namespace bookdrop {

namespace {

constexpr unsigned unauthorized = 401;
constexpr unsigned bad_request = 400;

// The same for a missing, malformed or wrong token, so the answer tells nothing about which.
http::Response refusal() {
    auto response = http::Response::text(unauthorized, "Unauthorized");
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"bookdrop\"");
    return response;
}

}  // namespace

std::variant<http::Response, DigestCheck> AccessCheck::admit(const http::Request& request,
                                                             Logging& logging) const {
    if (token_ && !token_->admits(request.headers.find("Authorization"))) {
        logging.warn("Unauthorized Upload from '" + request.peer_address + "'");
        return refusal();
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
