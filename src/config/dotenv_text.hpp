// Unicode text as the .env loader and the setting lookup see it: strict UTF-8, and the character
// classes the line syntax is defined in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bookdrop {

// The next code point of text at pos, advancing pos past it; nullopt for a byte that does not
// start a well-formed sequence (overlong forms, surrogates and values past U+10FFFF included),
// in which case pos is left alone.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

std::optional<std::u32string> decode_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view text);

bool is_unicode_whitespace(char32_t c);
bool is_letter_or_digit(char32_t c);

}  // namespace bookdrop
