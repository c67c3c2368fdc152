#include "journal/lossy_utf8.hpp"

#include <cstddef>

namespace bookdrop {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;         // bytes in the whole sequence, 0 for a byte that cannot lead
    unsigned char second_low;   // the second byte's range is narrower than 80..BF for some leads,
    unsigned char second_high;  // which rules out overlong forms, surrogates and values past 10FFFF
};

Sequence sequence_led_by(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Sequence sequence = sequence_led_by(static_cast<unsigned char>(bytes[at]));
        if (sequence.length == 0) {
            text += replacement;
            ++at;
            continue;
        }
        std::size_t taken = 1;
        while (taken < sequence.length && at + taken < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[at + taken]);
            const unsigned char low = taken == 1 ? sequence.second_low : 0x80;
            const unsigned char high = taken == 1 ? sequence.second_high : 0xBF;
            if (byte < low || byte > high) break;
            ++taken;
        }
        if (taken == sequence.length) {
            text += bytes.substr(at, taken);
        } else {
            text += replacement;
        }
        at += taken;
    }
    return text;
}

}  // namespace bookdrop
