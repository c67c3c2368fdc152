#include "upload/upload_file.hpp"

namespace bookdrop {

boost::asio::awaitable<http::Response> upload_file(http::Request& request, App) {
    for (;;) {
        auto chunk = co_await request.body.next_chunk();
        if (!chunk || chunk->empty()) break;
    }
    co_return http::Response::empty(200);
}

}  // namespace bookdrop
