#include "http/body/body_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logging/front_end.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A new peak of held body bytes is recorded once it is this much above the last one recorded.
constexpr std::size_t peak_step = 64 * 1024;

}  // namespace

BodyBudget& BodyBudget::process() {
    static BodyBudget* const shared = new BodyBudget(shared_bytes, growth_bytes);
    return *shared;
}

std::vector<std::function<void()>> BodyBudget::serve() {
    std::vector<std::function<void()>> served;
    // In turn: a large request waited for is not overtaken by small ones that would fit.
    while (!waiters_.empty() && shared_out_ + waiters_.front().bytes <= shared_) {
        shared_out_ += waiters_.front().bytes;
        served.push_back(std::move(waiters_.front().granted));
        waiters_.pop_front();
    }
    return served;
}

BodyBudget::Ticket BodyBudget::ask(std::size_t bytes, std::function<void()> granted) {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && shared_out_ + bytes <= shared_) {
        shared_out_ += bytes;
        return 0;
    }
    waiters_.push_back(Waiter{bytes, ++last_ticket_, std::move(granted)});
    return last_ticket_;
}

bool BodyBudget::withdraw(Ticket ticket) {
    std::vector<std::function<void()>> served;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                     [ticket](const Waiter& w) { return w.ticket == ticket; });
        if (it == waiters_.end()) return false;
        waiters_.erase(it);
        // The ones behind may fit where it did not.
        served = serve();
    }
    for (auto& granted : served) granted();
    return true;
}

asio::awaitable<error_code> BodyBudget::acquire(std::size_t bytes) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
        [this, bytes](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto complete = [shared, work](error_code ec) mutable {
                asio::post(work.get_executor(), [shared, ec]() mutable { (*shared)(ec); });
                work.reset();
            };
            auto done = std::make_shared<decltype(complete)>(std::move(complete));
            const Ticket ticket = ask(bytes, [done] { (*done)(error_code{}); });
            if (ticket == 0) {
                (*done)(error_code{});
                return;
            }
            if (slot.is_connected()) {
                slot.assign([this, ticket, done](asio::cancellation_type) {
                    if (withdraw(ticket)) (*done)(asio::error::operation_aborted);
                });
            }
        },
        use_tuple);
    co_return ec;
}

bool BodyBudget::try_acquire(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || shared_out_ + bytes > shared_) return false;
    shared_out_ += bytes;
    return true;
}

void BodyBudget::release(std::size_t bytes) {
    if (bytes == 0) return;
    std::vector<std::function<void()>> served;
    {
        std::lock_guard lock(mutex_);
        shared_out_ -= bytes;
        served = serve();
    }
    for (auto& granted : served) granted();
}

bool BodyBudget::try_grow(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || 2 * shared_out_ > shared_ || growth_out_ + bytes > growth_) {
        return false;
    }
    growth_out_ += bytes;
    return true;
}

void BodyBudget::shrink(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    growth_out_ -= bytes;
}

bool BodyBudget::contended() const {
    std::lock_guard lock(mutex_);
    return !waiters_.empty();
}

std::size_t BodyBudget::granted() const {
    std::lock_guard lock(mutex_);
    return shared_out_ + growth_out_;
}

void BodyBudget::hold(std::size_t bytes) {
    std::size_t peak = 0;
    std::size_t credit = 0;
    {
        std::lock_guard lock(mutex_);
        held_ += bytes;
        if (held_ < recorded_peak_ + peak_step) return;
        recorded_peak_ = peak = held_;
        credit = shared_out_ + growth_out_;
    }
    if (front_end::enabled(LogLevel::Debug)) {
        front_end::platform(LogLevel::Debug, "bookdrop::body",
                            "body bytes held: new peak " + std::to_string(peak) + " (credit " +
                                std::to_string(credit) + ")");
    }
}

void BodyBudget::unhold(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace bookdrop::http
