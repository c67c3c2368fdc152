#include "http/http2_body.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bookdrop::http {

namespace asio = boost::asio;

Http2Body::Http2Body(asio::any_io_executor executor, Release release, const Http2Input& input)
    : arrival_(std::move(executor)), release_(std::move(release)), input_(input) {}

asio::awaitable<boost::system::result<std::string_view>> Http2Body::next_chunk() {
    if (front_taken_) {
        const std::size_t done = segments_.front().size();
        recycle(std::move(segments_.front()));
        segments_.pop_front();
        front_taken_ = false;
        if (!discarded_) release_(done);
    }
    for (;;) {
        if (error_) co_return error_;
        held_ = !segments_.empty() && holding_back();
        if (!segments_.empty() && !held_) {
            front_taken_ = true;
            co_return std::string_view(segments_.front());
        }
        if (ended_) co_return std::string_view{};
        // A stream that waits for its client keeps no memory beyond what it has received.
        if (!held_) spare_.clear();
        arrival_.expires_at(asio::steady_timer::time_point::max());
        co_await arrival_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

bool Http2Body::holding_back() const {
    const std::string& front = segments_.front();
    return !ended_ && front.size() < front.capacity() && input_.more_waiting &&
           fed_by_read_ == input_.reads;
}

bool Http2Body::data_ready() const {
    return error_ || ended_ || segments_.size() > (front_taken_ ? 1u : 0u);
}

bool Http2Body::complete() const {
    return !error_ && ended_ && segments_.size() == (front_taken_ ? 1u : 0u);
}

void Http2Body::append(std::string_view data) {
    while (!data.empty()) {
        const bool back_is_open = !segments_.empty() &&
                                  segments_.back().size() < segments_.back().capacity() &&
                                  !(front_taken_ && segments_.size() == 1);
        if (!back_is_open) segments_.push_back(fresh_segment());
        std::string& back = segments_.back();
        const std::size_t n = std::min(data.size(), back.capacity() - back.size());
        back.append(data.substr(0, n));
        data.remove_prefix(n);
        received_ += n;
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
    std::size_t unreleased = 0;
    for (const auto& segment : segments_) unreleased += segment.size();
    segments_.erase(segments_.begin() + (front_taken_ ? 1 : 0), segments_.end());
    spare_.clear();
    discarded_ = true;
    return unreleased;
}

void Http2Body::input_read() {
    if (held_) wake();
}

void Http2Body::wake() { arrival_.cancel(); }

std::string Http2Body::fresh_segment() {
    if (spare_.empty()) {
        std::string segment;
        segment.reserve(received_ < chunk_size ? first_segment_size : chunk_size);
        return segment;
    }
    std::string segment = std::move(spare_.back());
    spare_.pop_back();
    return segment;
}

void Http2Body::recycle(std::string segment) {
    if (discarded_ || spare_.size() >= max_spare_segments) return;
    segment.clear();
    spare_.push_back(std::move(segment));
}

}  // namespace bookdrop::http
