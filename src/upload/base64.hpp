// Base64 (RFC 4648, standard alphabet) as structured fields carry byte sequences, by OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bookdrop {

std::string base64_encode(std::string_view bytes);

// Lenient where RFC 8941 asks parsers to be: missing "=" padding and non-zero pad bits are
// accepted. Anything outside the alphabet, "=" before the end or more of it than the length
// allows is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace bookdrop
