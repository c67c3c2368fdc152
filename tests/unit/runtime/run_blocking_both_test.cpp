// Two blocking callables really run at once, and a cancelled wait asks both to stop.
#include "runtime/run_blocking_both.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bookdrop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each side waits (bounded) until the other has started: neither returns true unless both ran at
// the same time.
TEST(RunBlockingBoth, RunsBothAtOnceAndReturnsBothResults) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    auto meet = [&] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        // The first side to arrive sleeps with started at 1 and is woken by the second, which
        // finds 2 and returns at once. Run in turn, the first would time out and return false
        // while the second would still see 2, so the test needs both results.
        return changed.wait_for(lock, 10s, [&] { return started == 2; });
    };
    asio::io_context io;
    std::optional<std::pair<bool, std::string>> results;
    auto both = [&]() -> asio::awaitable<void> {
        results = co_await run_blocking_both(meet, [&] { return std::string(meet() ? "met" : "alone"); });
    };
    asio::co_spawn(io, both(), asio::detached);
    io.run();
    // asio::detached drops an exception that leaves the coroutine, so a throw would show only as
    // results still being empty.
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->first);
    EXPECT_EQ(results->second, "met");
}

TEST(RunBlockingBoth, ACancelledWaitAsksBothToStopAndStillWaitsForBoth) {
    auto until_stopped = [](std::stop_token stop) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!stop.stop_requested()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<std::pair<bool, bool>> results;
    auto both = [&]() -> asio::awaitable<void> {
        results = co_await run_blocking_both(until_stopped, until_stopped);
    };
    asio::co_spawn(io, both(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer soon(io, 20ms);
    // The timer shares the io_context, so it can fire while the coroutine is suspended in its
    // wait. Terminal is the kind of cancellation a co_spawned coroutine lets through by default.
    soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(results);
    // True from a side means its own stop token was triggered; a side left unasked would return
    // false after ten seconds.
    EXPECT_TRUE(results->first);
    EXPECT_TRUE(results->second);
}

}  // namespace
}  // namespace bookdrop
