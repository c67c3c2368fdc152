#include "upload/stream_to_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <tuple>

#include "runtime/run_blocking.hpp"
#include "upload/buffered_writer.hpp"
#include "upload/temp_file.hpp"

namespace bookdrop {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t copy_buffer_size = 8192;
// Asio would turn an error_code result into an exception; these are expected outcomes.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

// The buffered writer in front of the temporary file; only ever used by one thread at a time,
// because the coroutine waits for each pool task before the next.
struct FileCopy {
    explicit FileCopy(int fd) : writer(fd) {}

    // Runs on the pool: one whole body chunk per task, so a chunk costs one hand-off rather than
    // one per 8 KiB piece. Stops between pieces once the request has been abandoned.
    error_code write(std::string_view chunk, const std::stop_token& stop) {
        // The copy buffer holds nothing between tasks, so each pool thread has one rather than
        // each upload: hundreds of concurrent uploads need only as many as there are writers.
        thread_local std::array<char, copy_buffer_size> buffer;
        while (!chunk.empty()) {
            if (stop.stop_requested()) return asio::error::operation_aborted;
            const std::size_t n = std::min(chunk.size(), buffer.size());
            std::memcpy(buffer.data(), chunk.data(), n);
            if (auto ec = writer.write(std::string_view(buffer.data(), n))) return ec;
            chunk.remove_prefix(n);
        }
        return {};
    }

    BufferedWriter writer;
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

// Writes what the writer still holds, then puts the file in place of the target.
error_code finish(FileCopy& copy, TempFile& file, const std::string& path) {
    if (auto failed = copy.writer.flush()) return failed;
    return file.commit(path);
}

// The body into the file and the file into place. The last chunk is written, flushed and renamed
// in one pool task: the same steps in the same order, one hand-off fewer for every upload.
asio::awaitable<error_code> copy_body(http::RequestBody& body, FileCopy& copy, TempFile& file,
                                      const std::string& path) {
    const auto state = co_await asio::this_coro::cancellation_state;
    for (;;) {
        if (cancelled(state)) co_return asio::error::operation_aborted;
        auto chunk = co_await body.next_chunk();
        if (cancelled(state)) co_return asio::error::operation_aborted;
        if (!chunk) co_return chunk.error();
        if (chunk->empty()) {
            auto [ec] = co_await run_blocking([&] { return finish(copy, file, path); }, as_value);
            co_return ec;
        }
        const bool last = body.complete();
        // The view stays valid until the next next_chunk, which only happens after this task.
        auto [ec] = co_await run_blocking(
            [&, bytes = *chunk, last](std::stop_token stop) {
                if (auto failed = copy.write(bytes, stop)) return failed;
                if (!last) return error_code{};
                if (stop.stop_requested()) return error_code(asio::error::operation_aborted);
                return finish(copy, file, path);
            },
            as_value);
        if (last) {
            // Hands the last chunk back at once (nothing is left to wait for): HTTP/1.1 chunk
            // buffers are shared with other uploads and must not stay out while the library scan
            // runs. An abandoned request's connection takes it back as it closes.
            if (!cancelled(state)) co_await body.next_chunk();
            co_return ec;
        }
        if (ec) co_return ec;
        // A stalled upload keeps everything received so far in the file, not in our buffer.
        if (!body.data_ready() && copy.writer.pending()) {
            auto [flushed] = co_await run_blocking([&copy] { return copy.writer.flush(); }, as_value);
            if (flushed) co_return flushed;
        }
    }
}

}  // namespace

asio::awaitable<std::optional<StorageError>> stream_to_file(std::string path,
                                                            http::RequestBody& body) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (auto ec = co_await ensure_folder(folder)) {
        co_return StorageError{StorageError::Stage::folder, ec.message()};
    }
    auto created = co_await run_blocking([&folder] { return TempFile::create(folder); });
    if (!created) co_return StorageError{StorageError::Stage::file, created.error().message()};
    TempFile& file = *created;
    FileCopy copy(file.fd());
    const auto ec = co_await copy_body(body, copy, file, path);
    if (!ec) co_return std::nullopt;
    co_await run_blocking([&file] {
        file.discard();
        return true;
    });
    co_return StorageError{StorageError::Stage::file, ec.message()};
}

}  // namespace bookdrop
