#include "library/redaction.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace bookdrop {
namespace {

constexpr std::string_view mark = "[redacted]";

std::optional<unsigned char> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return std::nullopt;
}

// The byte a "%HH" at text[at] stands for.
std::optional<unsigned char> encoded_byte(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
    const auto high = hex_digit(text[at + 1]);
    const auto low = hex_digit(text[at + 2]);
    if (!high || !low) return std::nullopt;
    return static_cast<unsigned char>(*high * 16 + *low);
}

// Where a spelling of secret that starts at text[at] ends, the longest one; nullopt if none does.
// Each byte of the secret may stand as itself or percent-encoded, so every place a match may have
// reached is followed at once.
std::optional<std::size_t> match_end(std::string_view text, std::size_t at, std::string_view secret) {
    std::vector<std::size_t> reached{at};
    std::vector<std::size_t> next;
    for (const char wanted : secret) {
        next.clear();
        for (const std::size_t place : reached) {
            if (place < text.size() && (text[place] == wanted || (wanted == ' ' && text[place] == '+'))) {
                next.push_back(place + 1);
            }
            if (encoded_byte(text, place) == static_cast<unsigned char>(wanted)) next.push_back(place + 3);
        }
        if (next.empty()) return std::nullopt;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        std::swap(reached, next);
    }
    return reached.back();
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (auto byte = encoded_byte(text, at)) {
            out += static_cast<char>(*byte);
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

bool ends_authority(char c) {
    return std::string_view("/?#\\'\"()<>[] \t\r\n").find(c) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the authority of a URL starts when text[at] is the colon after its scheme: past "//",
// or, as browsers read "http:user@host", right after the colon of an http or https URL.
std::optional<std::size_t> authority_start(std::string_view text, std::size_t at) {
    std::size_t start = at + 1;
    while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
    if (start - at - 1 >= 2) return start;
    auto scheme_is = [&](std::string_view scheme) {
        if (at < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            if (lower(text[at - scheme.size() + i]) != scheme[i]) return false;
        }
        return true;
    };
    if (scheme_is("http") || scheme_is("https")) return start;
    return std::nullopt;
}

}  // namespace

Redaction::Redaction(std::vector<std::string> secrets) {
    for (auto& secret : secrets) add(std::move(secret));
}

void Redaction::add(std::string secret) {
    if (secret.empty()) return;
    const auto place =
        std::find_if(secrets_.begin(), secrets_.end(),
                     [&](const std::string& known) { return known.size() < secret.size(); });
    secrets_.insert(place, std::move(secret));
}

void Redaction::add_encoded(std::string_view secret) { add(percent_decoded(secret)); }

std::string Redaction::apply(std::string text) const {
    // User information first: a secret's mark would end the authority it stood in.
    text = without_userinfo(std::move(text));
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::optional<std::size_t> end;
        for (const auto& secret : secrets_) {
            if ((end = match_end(text, at, secret))) break;
        }
        if (end) {
            out += mark;
            at = *end;
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string without_userinfo(std::string text) {
    for (std::size_t colon = text.find(':'); colon != std::string::npos;
         colon = text.find(':', colon + 1)) {
        const auto start = authority_start(text, colon);
        if (!start) continue;
        std::size_t end = *start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        if (end == *start) continue;
        const auto at = text.rfind('@', end - 1);
        if (at == std::string::npos || at < *start) continue;
        text.replace(*start, at - *start, mark);
        colon = *start + mark.size();
    }
    return text;
}

}  // namespace bookdrop
