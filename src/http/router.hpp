// Path and method routing, by exact path or by a prefix that names a family of resources
// ("/upload/" for "/upload/<id>"). The query string plays no part; a known path with another
// method is 405 with the methods it takes, anything else 404. A target longer than any client of
// ours sends is 414 before any handler runs, whatever its path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_address.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace bookdrop::http {

// nginx's default request-line limit; no upload needs more, and every handler may log its target.
inline constexpr std::size_t max_target_size = 8 * 1024;

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
public:
    void add(std::string method, std::string path, Handler handler);
    // Every path that starts with prefix and goes on past it, for every method: the handler tells
    // a path naming nothing (404) and a method the resource does not take (405) apart itself,
    // since only it knows which resources exist.
    void add_any_under(std::string prefix, Handler handler);

    // Whose X-Forwarded-For names the client; loopback unless set (before serving).
    void trust(TrustedProxies proxies) { trusted_ = std::move(proxies); }

    // Sets the request's client address, then routes it.
    boost::asio::awaitable<Response> dispatch(Request& request) const;

private:
    struct Route {
        // Empty for every method.
        std::string method;
        std::string path;
        Handler handler;
        bool prefix = false;

        bool matches(std::string_view target_path) const;
    };
    std::vector<Route> routes_;
    TrustedProxies trusted_ = TrustedProxies::loopback();
};

// The target without its query string.
std::string_view path_of(std::string_view target);

}  // namespace bookdrop::http
