#include "logging/log_secrets.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace bookdrop {
namespace {

constexpr std::string_view mark = "[redacted]";
constexpr std::size_t shortest_named_secret = 8;

std::vector<std::string>& named_secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_name_character(char c) {
    return (lower(c) >= 'a' && lower(c) <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A name stands on its own when neither side continues it: "Proxy-Authorization:" and
// "name: [authorization]" do, a folder named "Authorization_files" does not.
bool stands_alone(std::string_view text, std::size_t at, std::size_t length,
                  std::string_view followed_by) {
    if (at > 0 && is_name_character(text[at - 1])) return false;
    return at + length < text.size() &&
           followed_by.find(text[at + length]) != std::string_view::npos;
}

bool lower_equals_at(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[at + i]) != word[i]) return false;
    }
    return true;
}

// A field's value may be quoted by whoever wrote the text, or shown with its line break escaped
// ("\u{a}" on the console): the cut goes to the end of the line either way.
std::size_t end_of_line(std::string_view text, std::size_t from) {
    const std::size_t end = text.find_first_of("\r\n", from);
    const std::size_t escaped = text.find("\\u{", from);
    return std::min(end == std::string_view::npos ? text.size() : end,
                    escaped == std::string_view::npos ? text.size() : escaped);
}

// Where the value of an apiKey parameter ends: at what separates URL parameters, JSON members
// or words.
std::size_t end_of_parameter(std::string_view text, std::size_t from) {
    const std::size_t end = text.find_first_of("&#'\" \t\r\n,;}]", from);
    return end == std::string_view::npos ? text.size() : end;
}

// After "apikey": the separator between a parameter's name and its value, percent-encoded or not,
// maybe quoted (JSON); npos when the name is not followed by one.
std::size_t value_start(std::string_view text, std::size_t at) {
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
    if (at < text.size() && (text[at] == '=' || text[at] == ':')) {
        ++at;
    } else if (lower_equals_at(text, at, "%3d")) {
        at += 3;
    } else {
        return std::string_view::npos;
    }
    while (at < text.size() && (text[at] == ' ' || text[at] == '"' || text[at] == '\'')) ++at;
    return at;
}

std::string without_fields(std::string_view text) {
    constexpr std::string_view field = "authorization";
    constexpr std::string_view parameter = "apikey";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (lower_equals_at(text, at, field) &&
            stands_alone(text, at, field.size(), ":]\"'= \t,")) {
            const std::size_t name_end = at + field.size();
            out.append(text.substr(at, field.size()));
            out += ' ';
            out += mark;
            at = end_of_line(text, name_end);
            continue;
        }
        if (lower_equals_at(text, at, parameter) &&
            stands_alone(text, at, parameter.size(), "\"'=:%")) {
            const std::size_t start = value_start(text, at + parameter.size());
            if (start != std::string_view::npos) {
                out.append(text.substr(at, start - at));
                out += mark;
                at = end_of_parameter(text, start);
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

}  // namespace

void name_log_secret(std::string secret) {
    if (secret.size() < shortest_named_secret) return;
    named_secrets().push_back(std::move(secret));
}

std::string without_secrets(std::string_view original) {
    // Fields first: a value already cut must not be cut again around the mark.
    std::string text = without_fields(original);
    for (const auto& secret : named_secrets()) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + mark.size())) {
            text.replace(at, secret.size(), mark);
        }
    }
    return text;
}

}  // namespace bookdrop
