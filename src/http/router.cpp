#include "http/router.hpp"

namespace bookdrop::http {

void Router::add(std::string method, std::string path, Handler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void Router::add_any_under(std::string prefix, Handler handler) {
    routes_.push_back(Route{"", std::move(prefix), std::move(handler), true});
}

bool Router::Route::matches(std::string_view target_path) const {
    if (!prefix) return target_path == path;
    return target_path.size() > path.size() && target_path.starts_with(path);
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
    request.client_address = client_address(request.peer_address, request.headers, trusted_);
    if (request.target.size() > max_target_size) co_return Response::text(414, "URI Too Long");
    const std::string_view path = path_of(request.target);
    std::string allowed;
    for (const auto& route : routes_) {
        if (!route.matches(path)) continue;
        if (route.method == request.method || route.method.empty()) {
            co_return co_await route.handler(request);
        }
        if (!allowed.empty()) allowed += ", ";
        allowed += route.method;
    }
    if (allowed.empty()) co_return Response::empty(404);
    Response response = Response::empty(405);
    response.headers.emplace_back("Allow", std::move(allowed));
    co_return response;
}

}  // namespace bookdrop::http
