#include "http/serve.hpp"

namespace bookdrop::http {

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket, std::string, const Router&) {
    co_return;
}

}  // namespace bookdrop::http
