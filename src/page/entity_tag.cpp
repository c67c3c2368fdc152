#include "page/entity_tag.hpp"

namespace bookdrop::page {
namespace {

std::string_view without_weak_prefix(std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool none_match_hits(std::string_view if_none_match, std::string_view etag) {
    const std::string_view wanted = without_weak_prefix(etag);
    if (trimmed(if_none_match) == "*") return true;
    // Our own tag is hex digits between quotes, so cutting at every comma (even one inside
    // another tag) never makes a piece look like ours.
    while (!if_none_match.empty()) {
        const auto comma = if_none_match.find(',');
        if (without_weak_prefix(trimmed(if_none_match.substr(0, comma))) == wanted) return true;
        if (comma == std::string_view::npos) break;
        if_none_match.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace bookdrop::page
