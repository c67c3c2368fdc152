#include "http/h2/lobby.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>

#include "http/body/chunk_buffer.hpp"
#include "http/h2/session.hpp"
#include "http/h2/unread.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto admission = static_cast<std::size_t>(http2_limits::stream_window);

// What the budget's grant, posted from any thread, finds: whether it came, and the timer of the
// wait it ends, or none once the waiter is gone.
struct Grant {
    bool granted = false;
    asio::steady_timer* wake = nullptr;
};

// A place in the budget's queue. Left before the grant came, it is withdrawn, or the budget is
// given back if the grant is already on its way.
class Place {
  public:
    Place(std::uint64_t ticket, std::shared_ptr<Grant> grant)
        : ticket_(ticket), grant_(std::move(grant)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        grant_->wake = nullptr;
        if (!grant_->granted) ChunkBuffer::give_up(ticket_, admission);
    }

  private:
    const std::uint64_t ticket_;
    const std::shared_ptr<Grant> grant_;
};

}  // namespace

asio::awaitable<bool> wait_in_lobby(asio::ip::tcp::socket& socket,
                                    std::chrono::steady_clock::duration idle_limit) {
    asio::steady_timer timer(socket.get_executor(), idle_limit);
    // Readable also once the client has closed or reset: the connection finds that out itself.
    do {
        auto sent = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, use_tuple) ||
                              timer.async_wait(use_tuple));
        if (sent.index() == 1) co_return false;
    } while (unread(socket) == Unread::nothing);
    auto grant = std::make_shared<Grant>();
    grant->wake = &timer;
    const std::uint64_t ticket = ChunkBuffer::reserve_in_turn(
        admission,
        [grant, executor = socket.get_executor()] {
            asio::post(executor, [grant] {
                grant->granted = true;
                if (grant->wake) grant->wake->cancel();
            });
        },
        ChunkBuffer::Patience::wait);
    if (ticket == 0) co_return true;
    const Place place(ticket, grant);
    for (std::uint64_t moves = ChunkBuffer::moves(); !grant->granted;) {
        timer.expires_after(lobby_patience);
        co_await timer.async_wait(use_tuple);
        const std::uint64_t now = ChunkBuffer::moves();
        if (!grant->granted && now == moves) {
            ChunkBuffer::contend(ticket);
            break;
        }
        moves = now;
    }
    while (!grant->granted) {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(use_tuple);
    }
    co_return true;
}

}  // namespace bookdrop::http
