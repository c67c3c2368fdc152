/*
 * Turns a volume's name into a plain decimal number, kept as text so that no digit is lost to
 * rounding. volume_number strips a leading word and hands the rest to plain_number, which checks
 * and normalises it. Both give nothing for text that does not fit.
 */
#include "book/volume_number.hpp"

#include <array>

#include "book/ascii_folded.hpp"

namespace bookdrop::book {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> plain_number(std::string_view text) {
    text = trimmed(text);
    // "010,50" splits into "010" and "50", which shrink to "10" and "5", so "10.5". "1." gives "1"
    // and ".5" nothing; a second separator fails as a non-digit in the fraction.
    const std::size_t separator = text.find_first_of(".,");
    std::string_view whole = text.substr(0, separator);
    std::string_view fraction =
        separator == std::string_view::npos ? std::string_view() : text.substr(separator + 1);
    if (whole.empty()) return std::nullopt;
    for (const char c : whole) {
        if (!is_digit(c)) return std::nullopt;
    }
    for (const char c : fraction) {
        if (!is_digit(c)) return std::nullopt;
    }
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    std::string plain(whole);
    if (!fraction.empty()) plain.append(".").append(fraction);
    return plain;
}

std::optional<std::string> volume_number(std::string_view volume) {
    volume = trimmed(volume);
    // Longest first, so "volume" is not taken for "v" followed by "olume".
    for (const std::string_view word : std::array<std::string_view, 3>{"volume", "vol", "v"}) {
        if (starts_with_folded(volume, word)) {
            std::string_view rest = volume.substr(word.size());
            if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
            if (auto number = plain_number(rest)) return number;
            // Shorter words are not tried after a match. The text begins with a letter, so the
            // call below gives nothing.
            break;
        }
    }
    return plain_number(volume);
}

}  // namespace bookdrop::book
