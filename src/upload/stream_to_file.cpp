#include "upload/stream_to_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <system_error>
#include <tuple>
#include <utility>

#include "runtime/run_blocking.hpp"
#include "upload/body_wait.hpp"
#include "upload/buffered_writer.hpp"
#include "upload/temp_file.hpp"

namespace bookdrop {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t copy_buffer_size = 8192;
// Asio would turn an error_code result into an exception; these are expected outcomes.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

// The temporary file and the buffered writer in front of it; only ever used by one thread at a
// time, because the coroutine waits for each pool task before the next.
class FileCopy {
public:
    FileCopy(std::string folder, std::string path, DigestCheck& digest)
        : folder_(std::move(folder)), path_(std::move(path)), digest_(digest) {}

    bool created() const { return file_.has_value(); }
    bool pending() const { return writer_ && writer_->pending(); }
    const std::optional<std::string>& mismatch() const { return mismatch_; }

    // The steps below run on the pool.
    error_code create() {
        auto created = TempFile::create(folder_);
        if (!created) return created.error();
        file_.emplace(std::move(*created));
        writer_.emplace(file_->fd());
        return {};
    }

    // One whole body chunk per task, so a chunk costs one hand-off rather than one per 8 KiB
    // piece; the first also creates the file if that has not been done, and the last flushes
    // the writer and puts the file in place of the target. Stops between pieces once the
    // request has been abandoned.
    error_code take(std::string_view chunk, bool last, const std::stop_token& stop) {
        if (!file_) {
            if (auto failed = create()) return failed;
        }
        // The copy buffer holds nothing between tasks, so each pool thread has one rather than
        // each upload: hundreds of concurrent uploads need only as many as there are writers.
        thread_local std::array<char, copy_buffer_size> buffer;
        while (!chunk.empty()) {
            if (stop.stop_requested()) return asio::error::operation_aborted;
            const std::size_t n = std::min(chunk.size(), buffer.size());
            std::memcpy(buffer.data(), chunk.data(), n);
            // Hashed from the copy buffer, while those bytes are still in the nearest cache.
            digest_.update(std::string_view(buffer.data(), n));
            if (auto ec = writer_->write(std::string_view(buffer.data(), n))) return ec;
            chunk.remove_prefix(n);
        }
        if (!last) return {};
        if (stop.stop_requested()) return asio::error::operation_aborted;
        if (auto failed = writer_->flush()) return failed;
        // Any error will do: stream_to_file looks at the mismatch first.
        mismatch_ = digest_.mismatch();
        if (mismatch_) return make_error_code(boost::system::errc::bad_message);
        return file_->commit(path_);
    }

    error_code flush() { return writer_->flush(); }
    void discard() { file_->discard(); }

private:
    std::string folder_;
    std::string path_;
    std::optional<TempFile> file_;
    std::optional<BufferedWriter> writer_;
    DigestCheck& digest_;
    std::optional<std::string> mismatch_;
};

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Anything already under the folder's name counts, even a regular file: creating the file in it
// then fails, which is reported as a storage error rather than a rejection.
asio::awaitable<std::error_code> ensure_folder(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) co_return std::error_code{};
    co_return co_await run_blocking([&folder] {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        return ec;
    });
}

struct CopyFailure {
    // The body failed (or the wait for it), not the file.
    bool from_body;
    error_code ec;
};

// The body into the file and the file into place.
asio::awaitable<std::optional<CopyFailure>> copy_body(http::RequestBody& body, FileCopy& copy,
                                                      std::chrono::steady_clock::duration limit) {
    const auto state = co_await asio::this_coro::cancellation_state;
    asio::steady_timer idle(co_await asio::this_coro::executor);
    for (;;) {
        if (cancelled(state)) co_return CopyFailure{true, asio::error::operation_aborted};
        auto chunk = co_await next_chunk_within(body, idle, limit);
        if (cancelled(state)) co_return CopyFailure{true, asio::error::operation_aborted};
        if (!chunk) co_return CopyFailure{true, chunk.error()};
        const bool ended = chunk->empty();
        const bool last = ended || body.complete();
        // The view stays valid until the next next_chunk, which only happens after this task.
        auto [ec] = co_await run_blocking(
            [&copy, bytes = *chunk, last](std::stop_token stop) {
                return copy.take(bytes, last, stop);
            },
            as_value);
        if (last) {
            // Hands the last chunk back at once (nothing is left to wait for): HTTP/1.1 chunk
            // buffers are shared with other uploads and must not stay out while the library scan
            // runs. An abandoned request's connection takes it back as it closes.
            if (!ended && !cancelled(state)) co_await body.next_chunk();
            if (ec) co_return CopyFailure{false, ec};
            co_return std::nullopt;
        }
        if (ec) co_return CopyFailure{false, ec};
        // A stalled upload keeps everything received so far in the file, not in our buffer.
        if (!body.data_ready() && copy.pending()) {
            auto [flushed] = co_await run_blocking([&copy] { return copy.flush(); }, as_value);
            if (flushed) co_return CopyFailure{false, flushed};
        }
    }
}

StorageError::Stage stage_of(const CopyFailure& failure) {
    if (!failure.from_body) return StorageError::Stage::file;
    return stage_of_body_failure(failure.ec);
}

}  // namespace

asio::awaitable<std::optional<StorageError>> stream_to_file(
    std::string path, http::RequestBody& body, std::chrono::steady_clock::duration idle_limit,
    DigestCheck digest) {
    std::string folder = path.substr(0, path.rfind('/'));
    if (auto ec = co_await ensure_folder(folder)) {
        co_return StorageError{StorageError::Stage::folder, ec.message()};
    }
    FileCopy copy(std::move(folder), std::move(path), digest);
    // A client that waits before sending (100 Continue) is not asked for its body until the file
    // exists, so a file that cannot be made is answered without it. Any other upload gets its
    // file in the pool task that writes the first bytes: a request that never sends any holds no
    // descriptor, and every upload saves a hand-off.
    if (body.awaits_continue()) {
        auto [ec] = co_await run_blocking([&copy] { return copy.create(); }, as_value);
        if (ec) co_return StorageError{StorageError::Stage::file, ec.message()};
    }
    const auto failure = co_await copy_body(body, copy, idle_limit);
    if (!failure) co_return std::nullopt;
    if (copy.created()) {
        co_await run_blocking([&copy] {
            copy.discard();
            return true;
        });
    }
    if (copy.mismatch()) co_return StorageError{StorageError::Stage::digest, *copy.mismatch()};
    co_return StorageError{stage_of(*failure), failure->ec.message()};
}

}  // namespace bookdrop
