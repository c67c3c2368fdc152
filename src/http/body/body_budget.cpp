#include "http/body/body_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/body/buffer_pool.hpp"
#include "logging/front_end.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
using boost::system::error_code;

BodyBudget& BodyBudget::process() {
    static BodyBudget* const shared = new BodyBudget(shared_bytes, growth_bytes);
    return *shared;
}

void BodyBudget::serve(std::unique_lock<std::mutex> lock) {
    std::vector<std::function<void()>> served;
    // In turn: a large request waited for is not overtaken by small ones that would fit.
    while (!waiters_.empty() && shared_out_ + waiters_.front().bytes <= shared_) {
        shared_out_ += waiters_.front().bytes;
        served.push_back(std::move(waiters_.front().granted));
        waiters_.pop_front();
    }
    lock.unlock();
    for (auto& granted : served) granted();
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
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                 [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    // The ones behind may fit where it did not.
    serve(std::move(lock));
    return true;
}

asio::awaitable<error_code> BodyBudget::acquire(std::size_t bytes) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
        [this, bytes](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Called once: by the grant, or by a cancellation that withdrew the ticket first. The
            // work guard goes with that call, not with the copies the slot may keep.
            auto done = std::make_shared<std::function<void(error_code)>>(
                [shared, work](error_code ec) mutable {
                    asio::post(work.get_executor(), [shared, ec] { (*shared)(ec); });
                    work.reset();
                });
            const Ticket ticket = ask(bytes, [done] { (*done)({}); });
            if (ticket == 0) return (*done)({});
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
    std::unique_lock lock(mutex_);
    shared_out_ -= bytes;
    const bool all_back = shared_out_ + growth_out_ == 0;
    serve(std::move(lock));
    if (all_back) BufferPool::trim_after_burst();
}

bool BodyBudget::try_grow(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const bool lent = waiters_.empty() && 2 * shared_out_ <= shared_ && growth_out_ + bytes <= growth_;
    if (lent) growth_out_ += bytes;
    return lent;
}

void BodyBudget::shrink(std::size_t bytes) {
    if (bytes == 0) return;
    std::unique_lock lock(mutex_);
    growth_out_ -= bytes;
    const bool all_back = shared_out_ + growth_out_ == 0;
    lock.unlock();
    if (all_back) BufferPool::trim_after_burst();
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
    std::unique_lock lock(mutex_);
    held_ += bytes;
    // A new peak is recorded once it is a thirty-second of the shared part above the last one.
    if (held_ < recorded_peak_ + shared_ / 32) return;
    recorded_peak_ = held_;
    const std::string record = "body bytes held: new peak " + std::to_string(held_) + " (credit " +
                               std::to_string(shared_out_ + growth_out_) + ")";
    lock.unlock();
    front_end::platform(LogLevel::Debug, "bookdrop::body", record);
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
