/*
 * Turns 128 random bits into a 22-character name and tells whether text has that shape. Both
 * functions use the same alphabet and length, so each new name passes the test.
 */
#include "resumable/upload_id.hpp"

#include "runtime/random_bits.hpp"

namespace bookdrop {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 128 bits in six-bit digits.
constexpr std::size_t id_length = 22;

}  // namespace

boost::system::result<std::string> new_upload_id() {
    auto bits = random_bits();
    if (!bits) return bits.error();
    std::string id;
    id.reserve(id_length);
    unsigned buffer = 0;
    int held = 0;
    for (const unsigned char byte : *bits) {
        buffer = (buffer << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            id += alphabet[(buffer >> held) & 0x3f];
        }
    }
    // Sixteen bytes fill 21 digits and leave two bits held; shifted up by four, they make the
    // 22nd.
    id += alphabet[(buffer << (6 - held)) & 0x3f];
    return id;
}

bool is_upload_id(std::string_view text) {
    if (text.size() != id_length) return false;
    for (const char c : text) {
        if (alphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace bookdrop
