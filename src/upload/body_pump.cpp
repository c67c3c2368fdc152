#include "upload/body_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stop_token>
#include <utility>

#include "runtime/run_blocking.hpp"
#include "runtime/run_blocking_both.hpp"
#include "upload/body_failure.hpp"
#include "upload/chunk_copy.hpp"

namespace bookdrop {

namespace asio = boost::asio;
using boost::system::error_code;
using ChunkResult = boost::system::result<std::string_view>;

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

// The copy goes back as soon as it is written and hashed, not when the read beside it ends: that
// read may wait long for its client, and must not keep budget from everyone else meanwhile.
asio::awaitable<error_code> hand_over_copy(ChunkCopy copy, BodySink& sink, DigestCheck& digest) {
    const error_code written = co_await hand_over(copy.view(), false, sink, digest);
    copy.give_back();
    co_return written;
}

// A failed write ends the upload, so the read beside it is cut short rather than left to wait for
// its client; a read that ends first leaves the write to finish, since it uses the sink and the
// digest, which the pump's caller owns.
struct CutReadIfWriteFails {
    asio::cancellation_type operator()(const std::exception_ptr& failed,
                                       const error_code& written) const {
        return failed || written ? asio::cancellation_type::terminal
                                 : asio::cancellation_type::none;
    }
    asio::cancellation_type operator()(const std::exception_ptr&, const ChunkResult&) const {
        return asio::cancellation_type::none;
    }
};

struct ReadBeside {
    // Meaningless when the write failed.
    ChunkResult next;
    error_code written;
};

// The body's next chunk read while a copy of this one is written and hashed: a digest then costs
// the slowest of reading, writing and hashing rather than reading plus hashing.
asio::awaitable<ReadBeside> read_beside(http::RequestBody& body, ChunkCopy copy, BodySink& sink,
                                        DigestCheck& digest) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, read_failed, next, write_failed, written] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, body.next_chunk(), asio::deferred),
            asio::co_spawn(executor, hand_over_copy(std::move(copy), sink, digest),
                           asio::deferred))
            .async_wait(CutReadIfWriteFails{}, asio::use_awaitable);
    if (write_failed) std::rethrow_exception(write_failed);
    if (written) co_return ReadBeside{std::string_view{}, written};
    // A read cancelled with the pump may end by throwing rather than with an error; either way
    // the client has left.
    if (read_failed && cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return ReadBeside{error_code(asio::error::operation_aborted), {}};
    }
    if (read_failed) std::rethrow_exception(read_failed);
    co_return ReadBeside{std::move(next), {}};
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
    if (cancelled(state)) co_return body_failed(asio::error::operation_aborted);
    ChunkResult chunk = co_await body.next_chunk();
    for (;;) {
        if (cancelled(state)) co_return body_failed(asio::error::operation_aborted);
        if (!chunk) co_return body_failed(chunk.error());
        const bool last = chunk->empty() || body.complete();
        // Only a digest makes the hand-over slower than the read; without room in the budget for
        // a copy, the chunk is handed over from the body's own buffer.
        if (!last && !digest.empty()) {
            if (auto copy = ChunkCopy::of(*chunk)) {
                auto beside = co_await read_beside(body, std::move(*copy), sink, digest);
                if (cancelled(state)) co_return body_failed(asio::error::operation_aborted);
                if (beside.written) co_return failed(file_failure(beside.written));
                chunk = std::move(beside.next);
                continue;
            }
        }
        // Without digests nothing stands between the last write and the finish.
        const bool finishing = last && digest.empty();
        if (auto ec = co_await hand_over(*chunk, finishing, sink, digest)) {
            co_return failed(file_failure(ec));
        }
        if (!last) {
            if (cancelled(state)) co_return body_failed(asio::error::operation_aborted);
            chunk = co_await body.next_chunk();
            continue;
        }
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
