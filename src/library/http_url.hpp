// An http or https URL parsed by the WHATWG URL Standard, the rules browsers and most HTTP
// clients share: characters a path, query or fragment may not hold are percent-encoded, "." and
// ".." segments are resolved, "#" starts the fragment, the scheme's default port is dropped.
// Other schemes are refused, as the Kavita client speaks only HTTP.
#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bookdrop {

struct HttpUrl {
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;
    std::optional<unsigned> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The whole URL, and the URL as it goes on the wire (the fragment never leaves the client).
    std::string href() const;
    std::string without_fragment() const;
};

// Fails with a short reason such as "relative URL without a base" or "invalid port number".
boost::system::result<HttpUrl, std::string> parse_http_url(std::string_view input);

}  // namespace bookdrop
