// The Kavita plugin API URLs composed onto KAVITA_URL and parsed as a browser would.
//
// Input: KAVITA_URL, a line feed, then the API key.
//
// A URL that parses goes on the wire as printable ASCII and parses again to itself. Onto a
// KAVITA_URL that parses on its own and has no query, fragment, space or control character, both
// calls keep its scheme, user, host and port: the scan goes to a path ending in the scan-folder
// call, and the authentication carries the key first and the plugin name last.
#include "library/kavita_url.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "library/http_url.hpp"
#include "property.hpp"

using namespace bookdrop;
using fuzz::require;

namespace {

bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

bool same_server(const HttpUrl& a, const HttpUrl& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
           a.host == b.host && a.port == b.port;
}

void check_parsed(const HttpUrl& url, std::string_view text) {
    require(url.scheme == "http" || url.scheme == "https", "only http and https are taken", text);
    require(!url.host.empty(), "a URL that parses has a host", text);
    const std::string href = url.href();
    require(printable_ascii(href), "a URL goes on the wire as printable ASCII", href);
    require(url.without_fragment() == href.substr(0, href.find('#')),
            "the wire form is the URL without its fragment", href);
    auto again = parse_http_url(href);
    require(again && again->href() == href, "a parsed URL parses again to itself", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view base = input.substr(0, line_end);
    const std::string_view key =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    auto base_url = parse_http_url(base);
    if (base_url) check_parsed(*base_url, base);
    auto authentication = authentication_url(base, key);
    if (authentication) check_parsed(*authentication, authentication_url_text(base, key));
    auto scan = scan_url(base);
    if (scan) check_parsed(*scan, scan_url_text(base));

    const bool plain_base =
        base_url && printable_ascii(base) && base.find_first_of("?#") == std::string_view::npos;
    if (!plain_base) return 0;
    require(scan && same_server(*scan, *base_url) &&
                scan->path.ends_with("/api/Library/scan-folder") && !scan->query && !scan->fragment,
            "the scan goes to the scan-folder call of the same server", base);
    if (key.find('#') != std::string_view::npos) return 0;
    require(authentication && same_server(*authentication, *base_url) &&
                authentication->path.ends_with("/api/Plugin/authenticate") &&
                authentication->query && authentication->query->starts_with("apiKey=") &&
                authentication->query->ends_with("&pluginName=zub-api") &&
                !authentication->fragment,
            "the authentication carries the key and the plugin name to the same server",
            authentication_url_text(base, key));
    return 0;
}
