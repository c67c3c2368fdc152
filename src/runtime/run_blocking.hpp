// Runs a blocking callable on the BlockingPool and resumes the awaiting coroutine on its own
// executor with the result. Cancelling the wait only asks the callable to stop (through its
// stop_token); the coroutine resumes once the callable has returned, so whatever it borrowed from
// the coroutine frame is never touched after the frame is gone.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace bookdrop {

namespace detail {

template <class F>
decltype(auto) invoke_with_stop(F& f, std::stop_token token) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(std::move(token));
    } else {
        return f();
    }
}

template <class F>
using blocking_result_t = decltype(invoke_with_stop(std::declval<F&>(), std::stop_token{}));

}  // namespace detail

// F is called as f(std::stop_token) or f(); its result must not be void (return a status).
template <class F, class Token = boost::asio::use_awaitable_t<>>
auto run_blocking(F f, Token&& token = {}, BlockingPool& pool = BlockingPool::shared()) {
    using Result = detail::blocking_result_t<F>;
    static_assert(!std::is_void_v<Result>, "return a value from the blocking callable");
    return boost::asio::async_initiate<Token, void(Result)>(
        [&pool](auto handler, F f) {
            auto stop = std::make_shared<std::stop_source>();
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([stop](boost::asio::cancellation_type) { stop->request_stop(); });
            }
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            auto task = [handler = std::move(handler), f = std::move(f), stop,
                         work = std::move(work)]() mutable {
                Result result = detail::invoke_with_stop(f, stop->get_token());
                auto executor = work.get_executor();
                boost::asio::dispatch(executor, [handler = std::move(handler),
                                                 result = std::move(result)]() mutable {
                    // The slot belongs to the awaiting side's executor, so it is cleared there.
                    auto slot = boost::asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)(std::move(result));
                });
                work.reset();
            };
            // The pool takes copyable tasks; completion handlers are move-only.
            pool.post([task = std::make_shared<decltype(task)>(std::move(task))] { (*task)(); });
        },
        token, std::move(f));
}

}  // namespace bookdrop
