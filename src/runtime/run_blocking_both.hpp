// Runs two blocking callables at once, each on its own BlockingPool thread, and resumes the
// awaiting coroutine on its own executor with both results once both have returned: a wait costs
// what the slower of the two costs, and whatever either borrowed from the coroutine frame is
// never touched after the frame has moved on. Cancelling the wait asks both to stop, as
// run_blocking does.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/run_blocking.hpp"

namespace bookdrop {

// F and G are called as run_blocking calls its callable; the awaiting side gets
// std::pair{f's result, g's result}.
template <class F, class G, class Token = boost::asio::use_awaitable_t<>>
auto run_blocking_both(F f, G g, Token&& token = {}, BlockingPool& pool = BlockingPool::shared()) {
    using First = detail::blocking_result_t<F>;
    using Second = detail::blocking_result_t<G>;
    static_assert(!std::is_void_v<First> && !std::is_void_v<Second>,
                  "return a value from each blocking callable");
    using Results = std::pair<First, Second>;
    return boost::asio::async_initiate<Token, void(Results)>(
        [&pool](auto handler, F f, G g) {
            using Handler = decltype(handler);
            using Work = decltype(boost::asio::make_work_guard(
                boost::asio::get_associated_executor(handler)));
            struct Join {
                Join(Handler handler, Work work)
                    : handler(std::move(handler)), work(std::move(work)) {}
                Handler handler;
                Work work;
                std::stop_source stop;
                std::optional<First> first;
                std::optional<Second> second;
                // The task that brings it to zero completes the wait.
                std::atomic<int> running{2};
            };
            auto one_done = [](std::shared_ptr<Join> join) {
                if (join->running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
                auto executor = join->work.get_executor();
                boost::asio::dispatch(executor, [join] {
                    // The slot belongs to the awaiting side's executor, so it is cleared there.
                    auto slot = boost::asio::get_associated_cancellation_slot(join->handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(join->handler)(
                        Results(std::move(*join->first), std::move(*join->second)));
                });
                join->work.reset();
            };
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            auto join = std::make_shared<Join>(std::move(handler), std::move(work));
            auto slot = boost::asio::get_associated_cancellation_slot(join->handler);
            if (slot.is_connected()) {
                slot.assign([stop = join->stop](boost::asio::cancellation_type) mutable {
                    stop.request_stop();
                });
            }
            // The pool takes copyable tasks; the callables need not be.
            pool.post([join, one_done, f = std::make_shared<F>(std::move(f))] {
                join->first.emplace(detail::invoke_with_stop(*f, join->stop.get_token()));
                one_done(join);
            });
            pool.post([join, one_done, g = std::make_shared<G>(std::move(g))] {
                join->second.emplace(detail::invoke_with_stop(*g, join->stop.get_token()));
                one_done(join);
            });
        },
        token, std::move(f), std::move(g));
}

}  // namespace bookdrop
