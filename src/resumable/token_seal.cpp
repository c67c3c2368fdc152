/*
 * Binds an upload's record to the token it was created with, through an HMAC-SHA-256 of the
 * token's hash under the library's record key. token_seal_for builds the seal, seals() compares it
 * with a record, and renew() moves a matching record from the older plain hash to the MAC. An
 * empty seal stands for no token and matches only records that hold neither value.
 */
#include "resumable/token_seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace bookdrop {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// Equal lengths are compared without regard to where they differ; a length says nothing secret.
bool same(std::string_view a, std::string_view b) {
    // The size test comes first, since CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TokenSeal::TokenSeal(const RecordKey& key, std::string token_sha256)
    : token_sha256_(std::move(token_sha256)) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(token_sha256_.data()), token_sha256_.size(), mac,
             &size) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 is not available");
    }
    mac_ = hex(mac, size);
}

bool TokenSeal::seals(const UploadRecord& record) const {
    // A MAC decides alone; the older hash is consulted only in a record without one.
    if (!record.token_mac.empty()) return !mac_.empty() && same(record.token_mac, mac_);
    if (!record.legacy_token_sha256.empty()) {
        return !token_sha256_.empty() && same(record.legacy_token_sha256, token_sha256_);
    }
    return mac_.empty();
}

void TokenSeal::renew(UploadRecord& record) const {
    if (record.legacy_token_sha256.empty() || mac_.empty() || !seals(record)) return;
    record.legacy_token_sha256.clear();
    record.token_mac = mac_;
    record.owner = "token " + mac_;
}

TokenSeal token_seal_for(std::string token_sha256, const std::string& folder) {
    // Without a token the key is neither read nor created.
    if (token_sha256.empty()) return {};
    return TokenSeal(library_record_key(folder), std::move(token_sha256));
}

}  // namespace bookdrop
