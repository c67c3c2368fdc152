/*
 * Tries to claim an upload over and over until it succeeds, is refused for a reason other than
 * busy, or runs out of time. Between tries it asks the present holder to stop, first in this
 * process and otherwise through a marker. The store's claim and marker calls run off the event
 * loop.
 */
#include "resumable/claim_upload.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/run_blocking.hpp"

namespace bookdrop {

namespace asio = boost::asio;

asio::awaitable<boost::system::result<UploadStore::Claim, UploadStore::ClaimRefusal>> claim_upload(
    UploadStore& store, std::string id) {
    constexpr auto pause = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + supersede_limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool marked = false;
    for (;;) {
        auto claim = co_await run_blocking(
            [&store, &id] { return store.try_claim(id, UploadStore::now()); });
        if (claim || claim.error() != UploadStore::ClaimRefusal::busy) co_return claim;
        // The request in this process is repeated every round, while the marker is left at most
        // once.
        if (!store.ask_to_stop_here(id) && !marked) {
            co_await run_blocking([&store, &id] {
                store.ask_to_stop_elsewhere(id);
                return true;
            });
            marked = true;
        }
        // Tested after a try, so the last pause is still followed by one more attempt.
        if (std::chrono::steady_clock::now() >= deadline) co_return claim;
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace bookdrop
