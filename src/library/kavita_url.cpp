#include "library/kavita_url.hpp"

namespace bookdrop {

std::string authentication_url_text(std::string_view base, std::string_view api_key) {
    std::string text(base);
    text += "/api/Plugin/authenticate?apiKey=";
    text += api_key;
    text += "&pluginName=zub-api";
    return text;
}

std::string scan_url_text(std::string_view base) {
    return std::string(base) + "/api/Library/scan-folder";
}

boost::system::result<HttpUrl, std::string> authentication_url(std::string_view base,
                                                               std::string_view api_key) {
    return parse_http_url(authentication_url_text(base, api_key));
}

boost::system::result<HttpUrl, std::string> scan_url(std::string_view base) {
    return parse_http_url(scan_url_text(base));
}

}  // namespace bookdrop
