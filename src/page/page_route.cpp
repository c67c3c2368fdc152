#include "page/page_route.hpp"

#include <string>

#include "config/setting.hpp"
#include "page/embedded_page.hpp"
#include "page/entity_tag.hpp"

namespace bookdrop::page {

bool upload_page_enabled() {
    const SettingResult value = lookup_setting("UPLOAD_PAGE");
    return value && *value == "on";
}

boost::asio::awaitable<http::Response> serve_page(http::Request& request) {
    const EmbeddedPage& page = embedded_page();
    // Sent with 304 as well, so a revalidated copy keeps the same rules.
    http::Response response;
    response.headers = {
        {"ETag", std::string(page.etag)},
        {"Cache-Control", "no-cache"},
        {"Content-Security-Policy", std::string(page.content_security_policy)},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    const auto if_none_match = request.headers.find("If-None-Match");
    if (if_none_match && none_match_hits(*if_none_match, page.etag)) {
        response.status = 304;
        co_return response;
    }
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.static_body = page.html;
    co_return response;
}

}  // namespace bookdrop::page
