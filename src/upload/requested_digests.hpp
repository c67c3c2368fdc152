// The digests a request's fields ask its body to match, read before anything else of the request
// but its token, so that a request with malformed fields has read no body and written nothing.
#pragma once

#include <variant>

#include "http/request.hpp"
#include "http/response.hpp"
#include "logging/logging.hpp"
#include "upload/digest_check.hpp"

namespace bookdrop {

// The 400 answer to malformed digest fields, or the check the body must pass. Logs the error, and
// the digest algorithms it ignores.
std::variant<http::Response, DigestCheck> requested_digests(const http::Request& request,
                                                            Logging& logging);

}  // namespace bookdrop
