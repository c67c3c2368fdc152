// Exact path and method routing. The query string plays no part; a known path with another
// method is 405 with the methods it takes, anything else 404.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace bookdrop::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
public:
    void add(std::string method, std::string path, Handler handler);

    boost::asio::awaitable<Response> dispatch(Request& request) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The target without its query string.
std::string_view path_of(std::string_view target);

}  // namespace bookdrop::http
