// Comparisons in ASCII letter case only, for the names the book step looks for (".opf",
// "ComicInfo.xml", "Vol"), which are ASCII: other bytes compare as they are, and nothing is copied.
#pragma once

#include <cstddef>
#include <string_view>

namespace bookdrop::book {

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `lower` is written in lower case.
inline bool equals_folded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

inline bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() &&
           equals_folded(text.substr(0, lower_prefix.size()), lower_prefix);
}

inline bool ends_with_folded(std::string_view text, std::string_view lower_suffix) {
    return text.size() >= lower_suffix.size() &&
           equals_folded(text.substr(text.size() - lower_suffix.size()), lower_suffix);
}

}  // namespace bookdrop::book
