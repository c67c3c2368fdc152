// What a record keeps of the upload token that created it, and the test of whether a record is
// the present token's: an HMAC-SHA-256 under the library's record key, compared in constant time.
#pragma once

#include <string>
#include <string_view>

#include "resumable/record_key.hpp"
#include "resumable/upload_record.hpp"

namespace bookdrop {

class TokenSeal {
  public:
    // No token is set: only records made without one are ours.
    TokenSeal() = default;
    // token_sha256: the hex SHA-256 digest of the token, which the HMAC is taken of, so that the
    // token's own bytes need not be kept.
    TokenSeal(const RecordKey& key, std::string token_sha256);

    // Hex HMAC to store in a new record; empty without a token.
    const std::string& mac() const { return mac_; }

    // Whether the record was made with the present token (or, like it, without any). A record of
    // an older build holds the bare SHA-256 instead, and is still recognised by that.
    bool seals(const UploadRecord& record) const;

    // An older build's record that seals() took, given the HMAC in place of the bare hash (and
    // as its owner) for its next save.
    void renew(UploadRecord& record) const;

  private:
    std::string mac_;
    std::string token_sha256_;
};

// Blocking: the seal for the token digest (empty: no token), with the key of the records in
// folder, made there the first time. Throws std::system_error as library_record_key does.
TokenSeal token_seal_for(std::string token_sha256, const std::string& folder);

}  // namespace bookdrop
