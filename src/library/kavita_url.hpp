// The two Kavita plugin API URLs, composed by plain concatenation onto KAVITA_URL (nothing
// trimmed, nothing encoded by us: a trailing "/" doubles the slash, a "#" in the key starts a
// fragment) and then parsed as any browser would parse the text.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

#include "library/http_url.hpp"

namespace bookdrop {

std::string authentication_url_text(std::string_view base, std::string_view api_key);
std::string scan_url_text(std::string_view base);

// The parse of the texts above; fails with the URL parser's reason.
boost::system::result<HttpUrl, std::string> authentication_url(std::string_view base,
                                                               std::string_view api_key);
boost::system::result<HttpUrl, std::string> scan_url(std::string_view base);

}  // namespace bookdrop
