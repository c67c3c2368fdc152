// What stands between a request and the upload: the upload token, when one is set, checked before
// anything else of the request is looked at. A refused request has read no body, written nothing
// and contacted no Kavita.
#pragma once

#include <optional>
#include <string>

#include "access/upload_token.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "logging/logging.hpp"

namespace bookdrop {

// The refusal of a missing, malformed or wrong token: the same for each, so the answer tells
// nothing about which.
http::Response unauthorized();

class AccessCheck {
  public:
    explicit AccessCheck(std::optional<UploadToken> token) : token_(std::move(token)) {}

    // The answer that refuses the request, nothing when it may go on. Logs the refusal.
    std::optional<http::Response> refusal(const http::Request& request, Logging& logging) const;

    // Hex SHA-256 of the token, empty when none is set: what a resumable upload remembers of the
    // token that created it.
    std::string token_sha256() const { return token_ ? token_->sha256_hex() : std::string(); }

  private:
    std::optional<UploadToken> token_;
};

}  // namespace bookdrop
