#include "config/dotenv_secret.hpp"

#include <algorithm>
#include <array>

namespace bookdrop {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view first_word(std::string_view text) {
    const auto end = std::find_if(text.begin(), text.end(), [](char c) { return is_blank(c) || c == '='; });
    return text.substr(0, static_cast<std::size_t>(end - text.begin()));
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view written_name(std::string_view line) {
    line = skip_blanks(line);
    std::string_view word = first_word(line);
    const std::string_view rest = line.substr(word.size());
    if (word == "export" && !rest.empty() && is_blank(rest.front())) {
        const std::string_view next = first_word(skip_blanks(rest));
        if (!next.empty()) word = next;
    }
    return word;
}

bool names_a_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 4> marks{"KEY", "TOKEN", "SECRET", "PASSWORD"};
    std::string upper_name(name);
    std::transform(upper_name.begin(), upper_name.end(), upper_name.begin(), upper);
    return std::any_of(marks.begin(), marks.end(), [&](std::string_view mark) {
        return upper_name.find(mark) != std::string::npos;
    });
}

}  // namespace bookdrop
