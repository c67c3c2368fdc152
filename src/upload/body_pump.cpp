#include "upload/body_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stop_token>
#include <utility>

#include "runtime/run_blocking.hpp"
#include "runtime/run_blocking_both.hpp"
#include "upload/body_failure.hpp"

namespace bookdrop {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Asio would turn an error_code result into an exception; these are expected outcomes.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

StorageError file_failure(const error_code& ec) {
    return StorageError{StorageError::Stage::file, ec.message()};
}

// One chunk into the sink and, beside it, into the digest; the chunk stays valid until both are
// done. `finishing`: the sink is finished in the same task, after the write.
asio::awaitable<error_code> hand_over(std::string_view chunk, bool finishing, BodySink& sink,
                                      DigestCheck& digest) {
    auto write = [&sink, chunk, finishing](std::stop_token stop) {
        if (auto ec = sink.write(chunk, stop)) return ec;
        return finishing ? sink.finish() : error_code{};
    };
    if (digest.empty() || chunk.empty()) {
        auto [ec] = co_await run_blocking(std::move(write), as_value);
        co_return ec;
    }
    auto [written, hashed] = co_await run_blocking_both(std::move(write), [&digest, chunk] {
        digest.update(chunk);
        return true;
    });
    co_return written;
}

}  // namespace

asio::awaitable<std::optional<StorageError>> pump_body(http::RequestBody& body, BodySink& sink,
                                                       DigestCheck& digest) {
    const auto state = co_await asio::this_coro::cancellation_state;
    // Before the caller answers or scans, whichever way the body ended.
    auto failed = [&body](StorageError failure) {
        body.release_held();
        return failure;
    };
    auto body_failed = [&failed](const error_code& ec) {
        return failed(StorageError{stage_of_body_failure(ec), ec.message()});
    };
    for (;;) {
        if (cancelled(state)) co_return body_failed(asio::error::operation_aborted);
        auto chunk = co_await body.next_chunk();
        if (cancelled(state)) co_return body_failed(asio::error::operation_aborted);
        if (!chunk) co_return body_failed(chunk.error());
        const bool last = chunk->empty() || body.complete();
        // Without digests nothing stands between the last write and the finish.
        const bool finishing = last && digest.empty();
        if (auto ec = co_await hand_over(*chunk, finishing, sink, digest)) {
            co_return failed(file_failure(ec));
        }
        if (!last) continue;
        body.release_held();
        if (finishing) co_return std::nullopt;
        if (auto mismatch = digest.mismatch()) {
            co_return StorageError{StorageError::Stage::digest, std::move(*mismatch)};
        }
        auto [finished] = co_await run_blocking([&sink] { return sink.finish(); }, as_value);
        if (finished) co_return file_failure(finished);
        co_return std::nullopt;
    }
}

}  // namespace bookdrop
