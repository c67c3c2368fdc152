// What stands between a request and the upload: the upload token, when one is set, and the
// digest fields, read before anything else of the request is looked at. A refused request has
// read no body, written nothing and contacted no Kavita.
#pragma once

#include <optional>
#include <variant>

#include "access/digest_check.hpp"
#include "access/upload_token.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "logging/logging.hpp"

namespace bookdrop {

class AccessCheck {
  public:
    explicit AccessCheck(std::optional<UploadToken> token) : token_(std::move(token)) {}

    // The answer that refuses the request, or the digests its body must match. Logs the refusal,
    // and the digest algorithms it ignores.
    std::variant<http::Response, DigestCheck> admit(const http::Request& request,
                                                    Logging& logging) const;

  private:
    std::optional<UploadToken> token_;
};

}  // namespace bookdrop
