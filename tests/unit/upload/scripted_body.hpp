// A request body that plays a script of chunks, errors and stalls, for driving the upload's
// storage without a connection. Like a connection's body it hands out views of its own buffer,
// which it overwrites once the chunk is given back, so a handler that uses a chunk after asking
// for the next one sees other bytes.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/body/request_body.hpp"

namespace bookdrop::test {

class ScriptedBody final : public http::RequestBody {
public:
    struct Step {
        std::string bytes;
        // Delivered instead of the bytes.
        boost::system::error_code error = {};
        // The body reports nothing ready before this step, as when the client pauses.
        bool stall = false;
        // Cancels the request and waits for the cancellation to arrive, as a connection does
        // when its client goes away.
        bool abandon = false;
        // Waits until the request is cancelled (at most 30 s), as a client that sends nothing more.
        bool hang = false;
    };

    explicit ScriptedBody(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Called on every stalled step before it is delivered.
    std::function<void()> on_stall;
    // Where an abandoning step sends its cancellation.
    boost::asio::cancellation_signal* cancel = nullptr;

    int calls() const { return calls_; }
    // Whether the last chunk handed out is still held: neither asked past nor released.
    bool holding() const { return holding_; }
    void release_held() override { give_back(); }

    // The client waits for 100 Continue before it sends.
    bool expects_continue = false;
    bool awaits_continue() const override { return expects_continue; }

    bool data_ready() const override { return next_ >= steps_.size() || !steps_[next_].stall; }
    bool complete() const override { return next_ >= steps_.size(); }

    boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk() override {
        ++calls_;
        give_back();
        if (next_ >= steps_.size()) co_return std::string_view{};
        const Step& step = steps_[next_++];
        if (step.stall && on_stall) on_stall();
        if (step.abandon || step.hang) {
            auto executor = co_await boost::asio::this_coro::executor;
            if (step.abandon) {
                boost::asio::post(executor, [signal = cancel] {
                    signal->emit(boost::asio::cancellation_type::terminal);
                });
            }
            // Only a guard against a hang: the cancellation ends this wait long before.
            boost::asio::steady_timer wait(executor, std::chrono::seconds(30));
            co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return boost::asio::error::operation_aborted;
        }
        if (step.error) co_return step.error;
        holding_ = true;
        handed_ = step.bytes;
        co_return std::string_view(handed_);
    }

private:
    void give_back() {
        holding_ = false;
        handed_.assign(handed_.size(), '#');
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    int calls_ = 0;
    bool holding_ = false;
    std::string handed_;
};

}  // namespace bookdrop::test
