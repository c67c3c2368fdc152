#include "resumable/structured_field.hpp"

namespace bookdrop {
namespace {

// The item without the spaces around it, or no value when something other than parameters
// follows it. RFC 9651 strips only SP, and a list of several items is not one item.
std::optional<std::string_view> bare_item(std::string_view field, std::size_t item_length) {
    if (field.size() < item_length) return std::nullopt;
    const std::string_view rest = field.substr(item_length);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    return field.substr(0, item_length);
}

std::string_view trimmed(std::string_view field) {
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    return field;
}

}  // namespace

std::optional<bool> structured_boolean(std::string_view field) {
    const auto item = bare_item(trimmed(field), 2);
    if (!item || (*item)[0] != '?') return std::nullopt;
    if ((*item)[1] == '1') return true;
    if ((*item)[1] == '0') return false;
    return std::nullopt;
}

std::optional<std::uint64_t> structured_non_negative_integer(std::string_view field) {
    field = trimmed(field);
    std::size_t digits = 0;
    while (digits < field.size() && field[digits] >= '0' && field[digits] <= '9') ++digits;
    // RFC 9651 Integers have at most 15 digits; a sign would make it negative.
    if (digits == 0 || digits > 15) return std::nullopt;
    const auto item = bare_item(field, digits);
    if (!item) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : *item) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

}  // namespace bookdrop
