#include "upload/base64.hpp"

#include <openssl/evp.h>

namespace bookdrop {

namespace {

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// EVP_DecodeBlock would skip white space at either end, which is not base64 here.
bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Room for the terminating NUL that EVP_EncodeBlock always writes.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        bytes_of(bytes), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    const std::size_t end = text.find_last_not_of('=');
    const std::string_view digits = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
    const std::size_t padding_given = text.size() - digits.size();
    const std::size_t padding_needed = (4 - digits.size() % 4) % 4;
    for (char c : digits) {
        if (!in_alphabet(c)) return std::nullopt;
    }
    if (padding_needed == 3 || padding_given > padding_needed) {
        return std::nullopt;
    }
    // EVP_DecodeBlock wants whole quanta, and counts their padding as decoded zero bytes.
    std::string padded(digits);
    padded.append(padding_needed, '=');
    std::string bytes(padded.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        bytes_of(padded), static_cast<int>(padded.size()));
    if (decoded < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(decoded) - padding_needed);
    return bytes;
}

}  // namespace bookdrop
