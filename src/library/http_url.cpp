#include "library/http_url.hpp"

#include <utility>
#include <vector>

#include "library/url_host.hpp"

namespace bookdrop {
namespace {

using UrlResult = boost::system::result<HttpUrl, std::string>;

UrlResult refused(std::string reason) {
    return UrlResult(boost::system::in_place_error, std::move(reason));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The encode sets differ only in a few characters beyond the C0 controls, space and non-ASCII.
std::string percent_encode(std::string_view text, std::string_view also) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || also.find(c) != std::string_view::npos) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

constexpr std::string_view path_set = "\"#<>?^`{}";
constexpr std::string_view query_set = "\"#<>'";
constexpr std::string_view fragment_set = "\"<>`";
constexpr std::string_view userinfo_set = "\"#<>?`{}/:;=@[\\]^|";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// After the slash that every special URL's path starts with; "\" already turned into "/".
std::string parse_path(std::string_view rest) {
    std::vector<std::string> segments;
    for (;;) {
        const auto slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string segment = percent_encode(rest.substr(0, slash), path_set);
        if (double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path;
}

boost::system::result<std::optional<unsigned>, std::string> parse_port(std::string_view digits,
                                                                       unsigned default_port) {
    if (digits.empty()) return std::optional<unsigned>();
    unsigned port = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return std::string("invalid port number");
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > 65535) return std::string("invalid port number");
    }
    if (port == default_port) return std::optional<unsigned>();
    return std::optional<unsigned>(port);
}

}  // namespace

std::string HttpUrl::without_fragment() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    return out;
}

std::string HttpUrl::href() const {
    return fragment ? without_fragment() + "#" + *fragment : without_fragment();
}

UrlResult parse_http_url(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (const char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    std::string_view rest = input;

    HttpUrl url;
    std::size_t colon = 0;
    if (rest.empty() || !is_alpha(rest[0])) return refused("relative URL without a base");
    while (colon < rest.size() &&
           (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
            rest[colon] == '-' || rest[colon] == '.')) {
        ++colon;
    }
    if (colon == rest.size() || rest[colon] != ':') return refused("relative URL without a base");
    for (const char c : rest.substr(0, colon))
        url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (url.scheme != "http" && url.scheme != "https")
        return refused("URL scheme is not supported");
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

    const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    rest.remove_prefix(authority.size());
    std::string_view host_and_port = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto split = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, split), userinfo_set);
        if (split != std::string_view::npos)
            url.password = percent_encode(userinfo.substr(split + 1), userinfo_set);
        host_and_port = authority.substr(at + 1);
    }
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size() && port_colon == std::string_view::npos; ++i) {
        if (host_and_port[i] == '[') in_brackets = true;
        if (host_and_port[i] == ']') in_brackets = false;
        if (host_and_port[i] == ':' && !in_brackets) port_colon = i;
    }
    const std::string_view host = host_and_port.substr(0, port_colon);
    if (host.empty()) return refused("empty host");
    auto parsed_host = parse_url_host(host);
    if (!parsed_host) return refused(parsed_host.error());
    url.host = std::move(*parsed_host);
    if (port_colon != std::string_view::npos) {
        auto port =
            parse_port(host_and_port.substr(port_colon + 1), url.scheme == "http" ? 80 : 443);
        if (!port) return refused(port.error());
        url.port = *port;
    }

    const std::string_view path_part = rest.substr(0, rest.find_first_of("?#"));
    rest.remove_prefix(path_part.size());
    std::string path(path_part);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    url.path = parse_path(path.empty() ? std::string_view() : std::string_view(path).substr(1));
    if (rest.starts_with('?')) {
        const std::string_view query = rest.substr(1, rest.find('#') - 1);
        url.query = percent_encode(query, query_set);
        rest.remove_prefix(query.size() + 1);
    }
    if (rest.starts_with('#')) url.fragment = percent_encode(rest.substr(1), fragment_set);
    return url;
}

}  // namespace bookdrop
