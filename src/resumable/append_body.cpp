#include "resumable/append_body.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "resumable/part_sink.hpp"
#include "runtime/run_blocking.hpp"
#include "upload/body_pump.hpp"

namespace bookdrop {

namespace asio = boost::asio;

namespace {

// Returns once a newer request asks the append to end, however busy or silent its client is;
// meanwhile what was written is checkpointed every checkpoint_interval even when no byte comes.
asio::awaitable<void> until_stopped(UploadStore::Claim& claim) {
    constexpr auto tick = std::chrono::milliseconds(100);
    // The marker another instance leaves is a file: looked for less often than the flag.
    constexpr unsigned ticks_per_marker_look = 10;
    constexpr auto ticks_per_checkpoint = static_cast<unsigned>(checkpoint_interval / tick);
    constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (unsigned round = 1;; ++round) {
        timer.expires_after(tick);
        co_await timer.async_wait(asio::use_awaitable);
        if (claim.stop_requested()) co_return;
        if (round % ticks_per_marker_look == 0 &&
            co_await run_blocking([&claim] { return claim.stop_marked(); })) {
            co_return;
        }
        if (round % ticks_per_checkpoint == 0) {
            // A failed one is seen again by the next, or by the append's end.
            co_await run_blocking([&claim] { return claim.checkpoint(); }, as_value);
        }
    }
}

}  // namespace

asio::awaitable<Appended> append_body(http::RequestBody& body, UploadStore::Claim& claim,
                                      DigestCheck content) {
    using namespace asio::experimental::awaitable_operators;
    const UploadRecord& record = claim.record();
    std::optional<std::uint64_t> room;
    if (record.length) room = *record.length - std::min(*record.length, record.offset);
    const bool held_back = !content.empty();
    PartSink sink(claim, room, held_back);
    Appended result;
    auto outcome = co_await (pump_body(body, sink, content) || until_stopped(claim));
    const auto state = co_await asio::this_coro::cancellation_state;
    // The pump checks the digest once the whole content is in, and says nothing when it matched.
    const bool vouched_for = !held_back || (outcome.index() == 0 && !std::get<0>(outcome));
    if (outcome.index() == 1) {
        // The pump was cut off mid-wait; the body holds nothing for us any more.
        body.release_held();
        result.superseded = true;
    } else {
        result.failure = std::get<0>(std::move(outcome));
        result.superseded = sink.superseded();
        result.past_length = sink.past_length();
    }
    // Neither is a failure of the body or the file: the sink refused to go on.
    if (result.superseded || result.past_length) result.failure.reset();
    if (result.failure && result.failure->stage == StorageError::Stage::client_left &&
        state.cancelled() != asio::cancellation_type::none) {
        result.failure->description = "request abandoned";
    }
    // A client that left has cancelled this request; what it sent is still to be kept (unless held
    // back: then it cannot be checked).
    co_await asio::this_coro::reset_cancellation_state();
    auto [ended] = co_await run_blocking(
        [&sink, vouched_for] { return vouched_for ? sink.end() : sink.discard(); },
        asio::as_tuple(asio::use_awaitable));
    if (ended && !result.failure) {
        result.failure = StorageError{StorageError::Stage::file, ended.message()};
    }
    co_return result;
}

}  // namespace bookdrop
