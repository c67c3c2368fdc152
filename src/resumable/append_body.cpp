#include "resumable/append_body.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "resumable/part_sink.hpp"
#include "runtime/run_blocking.hpp"
#include "upload/body_pump.hpp"

namespace bookdrop {

namespace asio = boost::asio;

asio::awaitable<Appended> append_body(http::RequestBody& body, const UploadRecord& record,
                                      const UploadStore::Claim& claim) {
    std::optional<std::uint64_t> room;
    if (record.length) room = *record.length - std::min(*record.length, record.offset);
    PartSink sink(record, room, claim);
    DigestCheck none;
    Appended result;
    result.failure = co_await pump_body(body, sink, none);
    result.cancelled = sink.cancelled();
    result.past_length = sink.past_length();
    // Neither is a failure of the body or the file: the sink refused to go on.
    if (result.cancelled || result.past_length) result.failure.reset();
    const auto state = co_await asio::this_coro::cancellation_state;
    if (result.failure && result.failure->stage == StorageError::Stage::client_left &&
        state.cancelled() != asio::cancellation_type::none) {
        result.failure->description = "request abandoned";
    }
    // A client that left has cancelled this request; what it sent is still to be kept.
    co_await asio::this_coro::reset_cancellation_state();
    auto synced = co_await run_blocking([&sink] { return sink.sync(); });
    if (!synced) {
        result.bytes = 0;
        if (!result.failure) result.failure = StorageError{StorageError::Stage::file, synced.error().message()};
    } else {
        result.bytes = *synced;
    }
    co_return result;
}

}  // namespace bookdrop
