#include "resumable/append_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <stop_token>

#include "runtime/run_blocking.hpp"
#include "upload/body_wait.hpp"

namespace bookdrop {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

// The part file from the record's offset on. Bytes past the offset are what a process that died
// mid-append wrote and never counted; they are cut off and sent again by the client.
class PartWriter {
  public:
    explicit PartWriter(const UploadRecord& record) : record_(record) {}
    PartWriter(const PartWriter&) = delete;
    ~PartWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The steps below run on the pool.
    error_code write(std::string_view bytes, const std::stop_token& stop) {
        if (fd_ < 0) {
            fd_ = ::open(record_.part.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) return last_error();
            const auto offset = static_cast<off_t>(record_.offset);
            if (::ftruncate(fd_, offset) != 0 || ::lseek(fd_, offset, SEEK_SET) < 0) {
                return last_error();
            }
        }
        while (!bytes.empty()) {
            if (stop.stop_requested()) return asio::error::operation_aborted;
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            written_ += static_cast<std::uint64_t>(n);
        }
        return {};
    }

    // Everything written so far onto stable storage: the count of bytes that may be reported.
    boost::system::result<std::uint64_t> sync() {
        if (fd_ >= 0 && ::fdatasync(fd_) != 0) return last_error();
        return written_;
    }

  private:
    const UploadRecord& record_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// The body into the writer, stopping at room bytes (none: no limit).
asio::awaitable<Appended> copy(http::RequestBody& body, PartWriter& writer,
                               std::optional<std::uint64_t> room, const UploadStore::Claim& claim) {
    constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
    const auto state = co_await asio::this_coro::cancellation_state;
    asio::steady_timer idle(co_await asio::this_coro::executor);
    std::uint64_t taken = 0;
    Appended result;
    for (;;) {
        if (claim.cancelled()) {
            result.cancelled = true;
            co_return result;
        }
        auto chunk = co_await next_chunk_within(body, idle, body_idle_limit);
        if (cancelled(state)) {
            result.failure = StorageError{StorageError::Stage::client_left, "request abandoned"};
            co_return result;
        }
        if (!chunk) {
            result.failure = StorageError{stage_of_body_failure(chunk.error()),
                                          chunk.error().message()};
            co_return result;
        }
        if (chunk->empty()) co_return result;
        std::string_view bytes = *chunk;
        if (room && bytes.size() > *room - taken) {
            bytes = bytes.substr(0, static_cast<std::size_t>(*room - taken));
            result.past_length = true;
        }
        auto [ec] = co_await run_blocking(
            [&writer, bytes](std::stop_token stop) { return writer.write(bytes, stop); }, as_value);
        if (ec) {
            result.failure = StorageError{StorageError::Stage::file, ec.message()};
            co_return result;
        }
        taken += bytes.size();
        if (result.past_length) co_return result;
    }
}

}  // namespace

asio::awaitable<Appended> append_body(http::RequestBody& body, const UploadRecord& record,
                                      const UploadStore::Claim& claim) {
    std::optional<std::uint64_t> room;
    if (record.length) room = *record.length - std::min(*record.length, record.offset);
    PartWriter writer(record);
    Appended result = co_await copy(body, writer, room, claim);
    // A client that left has cancelled this request; what it sent is still to be kept.
    co_await asio::this_coro::reset_cancellation_state();
    auto synced = co_await run_blocking([&writer] { return writer.sync(); });
    if (!synced) {
        result.bytes = 0;
        if (!result.failure) result.failure = StorageError{StorageError::Stage::file, synced.error().message()};
    } else {
        result.bytes = *synced;
    }
    co_return result;
}

}  // namespace bookdrop
