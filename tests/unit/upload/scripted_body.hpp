// A request body that plays a script of chunks, errors and stalls, for driving the upload's
// storage without a connection.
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
    };

    explicit ScriptedBody(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Called on every stalled step before it is delivered.
    std::function<void()> on_stall;
    // Where an abandoning step sends its cancellation.
    boost::asio::cancellation_signal* cancel = nullptr;

    int calls() const { return calls_; }
    // Whether the last chunk handed out is still held: neither asked past nor released.
    bool holding() const { return holding_; }
    void release_held() override { holding_ = false; }

    // The client waits for 100 Continue before it sends.
    bool expects_continue = false;
    bool awaits_continue() const override { return expects_continue; }

    bool data_ready() const override { return next_ >= steps_.size() || !steps_[next_].stall; }
    bool complete() const override { return next_ >= steps_.size(); }

    boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk() override {
        ++calls_;
        holding_ = false;
        if (next_ >= steps_.size()) co_return std::string_view{};
        const Step& step = steps_[next_++];
        if (step.stall && on_stall) on_stall();
        if (step.abandon) {
            auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::post(executor,
                              [signal = cancel] { signal->emit(boost::asio::cancellation_type::terminal); });
            // Only a guard against a hang: the cancellation ends this wait long before.
            boost::asio::steady_timer wait(executor, std::chrono::seconds(30));
            co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return boost::asio::error::operation_aborted;
        }
        if (step.error) co_return step.error;
        holding_ = true;
        co_return std::string_view(step.bytes);
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    int calls_ = 0;
    bool holding_ = false;
};

}  // namespace bookdrop::test
