#include "upload/stream_to_file.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/run_blocking.hpp"
#include "upload/body_pump.hpp"
#include "upload/temp_file_sink.hpp"

namespace bookdrop {

namespace asio = boost::asio;

namespace {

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

}  // namespace

asio::awaitable<std::optional<StorageError>> stream_to_file(std::string path,
                                                            http::RequestBody& body,
                                                            DigestCheck digest,
                                                            book::BookMetadataStep* book_step) {
    std::string folder = path.substr(0, path.rfind('/'));
    if (auto ec = co_await ensure_folder(folder)) {
        co_return StorageError{StorageError::Stage::folder, ec.message()};
    }
    TempFileSink sink(std::move(folder), std::move(path), book_step);
    // A client that waits before sending (100 Continue) is not asked for its body until the file
    // exists, so a file that cannot be made is answered without it. Any other upload gets its
    // file in the pool task that writes the first bytes: a request that never sends any holds no
    // descriptor, and every upload saves a hand-off.
    if (body.awaits_continue()) {
        auto [ec] = co_await run_blocking([&sink] { return sink.create(); },
                                          asio::as_tuple(asio::use_awaitable));
        if (ec) co_return StorageError{StorageError::Stage::file, ec.message()};
    }
    auto failure = co_await pump_body(body, sink, digest);
    if (failure) {
        co_await run_blocking([&sink] {
            sink.discard();
            return true;
        });
    }
    co_return failure;
}

}  // namespace bookdrop
