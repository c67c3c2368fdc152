/*
 * Ends our sending side, then races a loop that reads and drops input against a timer, and closes
 * the socket when either finishes.
 */
#include "http/h1/lingering_close.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bookdrop::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

asio::awaitable<void> drain(asio::ip::tcp::socket& socket) {
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    // Checked before each read, so the last can overshoot: at 4,194,303 bytes another 16,384 may
    // still be read.
    while (dropped < linger_bytes) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        dropped += n;
    }
}

}  // namespace

asio::awaitable<void> close_lingering(asio::ip::tcp::socket& socket,
                                      std::chrono::steady_clock::duration time) {
    using namespace asio::experimental::awaitable_operators;
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(socket.get_executor(), time);
    // The loser is cancelled and waited for, so no read is pending when the socket closes.
    co_await (drain(socket) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    socket.close(ignored);
}

}  // namespace bookdrop::http
