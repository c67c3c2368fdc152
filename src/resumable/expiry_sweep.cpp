/*
 * Removes expired uploads from the store, once when called directly or repeatedly from a coroutine
 * that sleeps between rounds.
 */
#include "resumable/expiry_sweep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "runtime/run_blocking.hpp"

namespace bookdrop {

void sweep_expired(UploadStore& store, Logging& logging) {
    // A sweep that removed nothing leaves no log line.
    if (const std::size_t removed = store.sweep(UploadStore::now())) {
        logging.info("Removed " + std::to_string(removed) + " expired unfinished upload(s)");
    }
}

boost::asio::awaitable<void> sweep_regularly(std::shared_ptr<UploadStore> store, Logging logging) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(sweep_interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The lambda may capture by reference because store and logging live in the coroutine's
        // frame until the sweep is done. The next interval starts only then, so sweeps never
        // overlap.
        co_await run_blocking([&store, &logging] {
            sweep_expired(*store, logging);
            return true;
        });
    }
}

}  // namespace bookdrop
