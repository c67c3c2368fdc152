#include "access/upload_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <stdexcept>
#include <string>

#include "config/setting.hpp"
#include "config/startup_error.hpp"

namespace bookdrop {

namespace {

constexpr std::string_view setting_name = "UPLOAD_TOKEN";
constexpr std::string_view scheme = "Bearer";

std::size_t characters_in(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// RFC 9110: the scheme is case-insensitive and one or more spaces come before the credentials.
std::optional<std::string_view> bearer_credentials(std::string_view value) {
    if (value.size() <= scheme.size() ||
        !boost::beast::iequals(value.substr(0, scheme.size()), scheme) ||
        value[scheme.size()] != ' ') {
        return std::nullopt;
    }
    value.remove_prefix(scheme.size());
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<UploadToken> UploadToken::from_setting() {
    const auto value = lookup_setting(setting_name);
    if (!value) {
        if (value.error().unset()) return std::nullopt;
        // The lookup's reason quotes the raw value, which must not reach standard error.
        throw StartupError("UPLOAD_TOKEN is not valid UTF-8");
    }
    if (value->empty()) return std::nullopt;
    if (characters_in(*value) < minimum_length) {
        throw StartupError("UPLOAD_TOKEN must be at least " + std::to_string(minimum_length) +
                           " characters long");
    }
    return UploadToken(*value);
}

UploadToken::UploadToken(std::string_view token) : digest_(digest_of(token)) {}

UploadToken::Digest UploadToken::digest_of(std::string_view text) {
    Digest digest;
    if (EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

std::string UploadToken::sha256_hex() const {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest_.size());
    for (const unsigned char byte : digest_) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

bool UploadToken::admits(std::optional<std::string_view> authorization) const {
    if (!authorization) return false;
    const auto credentials = bearer_credentials(*authorization);
    if (!credentials) return false;
    const Digest presented = digest_of(*credentials);
    return CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace bookdrop
