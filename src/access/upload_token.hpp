// The shared secret an upload must present as "Authorization: Bearer <token>" when UPLOAD_TOKEN
// is set. Only the token's SHA-256 digest is kept, and a presented token is compared by digest in
// constant time, so neither its bytes nor its length show in the time an answer takes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bookdrop {

class UploadToken {
  public:
    static constexpr std::size_t minimum_length = 16;

    // None when UPLOAD_TOKEN is unset or empty. A token shorter than minimum_length characters,
    // or not UTF-8, throws StartupError with a message that does not hold it.
    static std::optional<UploadToken> from_setting();

    explicit UploadToken(std::string_view token);

    // Whether the Authorization field value (none: the field is missing) carries the token.
    bool admits(std::optional<std::string_view> authorization) const;

    // The token's digest in hex, to remember which token something belongs to.
    std::string sha256_hex() const;

  private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digest_of(std::string_view text);

    Digest digest_;
};

}  // namespace bookdrop
