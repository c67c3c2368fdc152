/*
 * Queues a stream's DATA in pooled segments and lends them to the handler one at a time. append()
 * fills the last open segment; next_chunk() first gives back the segment lent before, then lends
 * the front one or sleeps on a timer that append(), end() and fail() cancel. held_ counts the same
 * bytes as this body's part of the process-wide budget, until discard() clears both at once.
 */
#include "http/h2/body.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "http/body/body_budget.hpp"
#include "http/body/body_error.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;

Http2Body::Http2Body(asio::any_io_executor executor, Release release, const Http2Input& input,
                     std::chrono::steady_clock::duration start_limit,
                     std::chrono::steady_clock::duration idle_limit)
    : arrival_(std::move(executor)),
      start_limit_(start_limit),
      idle_limit_(idle_limit),
      release_(std::move(release)),
      input_(input) {}

Http2Body::~Http2Body() { BodyBudget::process().unhold(held_); }

asio::awaitable<boost::system::result<std::string_view>> Http2Body::next_chunk() {
    // A wait cut short by cancellation leaves the flag behind.
    waiting_ = false;
    give_back_front();
    for (;;) {
        if (error_) co_return error_;
        held_back_ = !segments_.empty() && holding_back();
        if (!segments_.empty() && !held_back_) {
            front_taken_ = true;
            co_return segments_.front().text();
        }
        if (ended_) co_return std::string_view{};
        waiting_ = true;
        if (input_.wanted) input_.wanted();
        arrival_.expires_after(started_ ? idle_limit_ : std::min(start_limit_, idle_limit_));
        auto [woken] = co_await arrival_.async_wait(asio::as_tuple(asio::use_awaitable));
        waiting_ = false;
        // wake() ends the wait with operation_aborted and the loop looks again; any other result
        // means the time limit has passed.
        if (woken != asio::error::operation_aborted && !error_) {
            // A segment held back for the rest of its frames has waited long enough.
            if (!segments_.empty()) {
                front_taken_ = true;
                co_return segments_.front().text();
            }
            error_ = BodyError::idle;
        }
    }
}

void Http2Body::release_held() { give_back_front(); }

void Http2Body::give_back_front() {
    if (!front_taken_) return;
    const std::size_t done = segments_.front().size;
    segments_.pop_front();
    front_taken_ = false;
    // discard() has already returned these bytes; taking them off again would wrap held_ below
    // zero.
    if (!discarded_) {
        held_ -= done;
        BodyBudget::process().unhold(done);
        release_(done);
    }
    if (input_.wanted) input_.wanted();
}

bool Http2Body::holding_back() const {
    return !ended_ && !segments_.front().full() && input_.more_waiting &&
           fed_by_read_ == input_.reads;
}

bool Http2Body::backlogged() const {
    return front_taken_ && segments_.size() > 1 && segments_[1].full();
}

bool Http2Body::data_ready() const {
    return error_ || ended_ || segments_.size() > (front_taken_ ? 1u : 0u);
}

bool Http2Body::complete() const {
    return !error_ && ended_ && segments_.size() == (front_taken_ ? 1u : 0u);
}

void Http2Body::append(std::string_view data, std::size_t room) {
    if (!data.empty()) started_ = true;
    while (!data.empty()) {
        // A lent segment must not grow: give_back_front() would release the added bytes though the
        // handler's view never showed them.
        const bool back_is_open = !segments_.empty() && !segments_.back().full() &&
                                  !(front_taken_ && segments_.size() == 1);
        if (!back_is_open) {
            // With 16 KiB of data and 48 KiB of room this asks for 64 KiB; a larger sum is capped
            // at 256 KiB.
            segments_.push_back(Segment{
                BufferPool::take(std::min(chunk_size, data.size() + room)), 0});
        }
        Segment& back = segments_.back();
        const std::size_t n = std::min(data.size(), back.buffer.capacity() - back.size);
        data.copy(back.buffer.data() + back.size, n);
        back.size += n;
        data.remove_prefix(n);
        held_ += n;
        BodyBudget::process().hold(n);
    }
    fed_by_read_ = input_.reads;
    wake();
}

void Http2Body::end() {
    ended_ = true;
    wake();
}

void Http2Body::fail(boost::system::error_code error) {
    error_ = error;
    wake();
}

std::size_t Http2Body::discard() {
    if (discarded_) return 0;
    // The lent segment stays, since the handler may still be reading its text.
    segments_.erase(segments_.begin() + (front_taken_ ? 1 : 0), segments_.end());
    discarded_ = true;
    BodyBudget::process().unhold(held_);
    return std::exchange(held_, 0);
}

void Http2Body::input_read() {
    // Waking a body that has nothing buffered would restart its idle limit at every read made for
    // other streams.
    if (held_back_) wake();
}

// With no wait pending this does nothing, and no event is lost: next_chunk() checks the state
// before it sleeps.
void Http2Body::wake() { arrival_.cancel(); }

}  // namespace bookdrop::http
