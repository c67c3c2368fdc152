#include "upload/requested_digests.hpp"

#include "upload/digest_fields.hpp"

namespace bookdrop {

namespace {

constexpr unsigned bad_request = 400;

}  // namespace

std::variant<http::Response, DigestCheck> requested_digests(const http::Request& request,
                                                            Logging& logging) {
    auto fields = read_digest_fields(request.headers);
    if (!fields) {
        logging.error("Invalid Content-Digest: " + fields.error());
        return http::Response::text(bad_request, "Invalid Content-Digest");
    }
    if (!fields->ignored.empty()) logging.warn(ignored_algorithms_report(fields->ignored));
    return DigestCheck(std::move(fields->expected));
}

}  // namespace bookdrop
