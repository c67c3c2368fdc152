#include "upload/upload_file.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <utility>
#include <variant>

#include "library/trigger_library_scan.hpp"
#include "upload/file_path.hpp"
#include "upload/interpret_request.hpp"
#include "upload/stream_to_file.hpp"

namespace bookdrop {

namespace asio = boost::asio;

namespace {

constexpr unsigned internal_server_error = 500;

// One stdio call locks the stream for its whole length, so concurrent uploads cannot interleave
// their lines.
void print_parameters(const FilePath& file_path) {
    const std::string line = to_text(file_path) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

asio::awaitable<http::Response> upload_file(http::Request& request, App app) {
    auto interpreted =
        interpret_request(request.target, request.headers.find("Content-Type"), app);
    if (auto* rejection = std::get_if<Rejection>(&interpreted)) {
        co_return http::Response::text(rejection->status, std::move(rejection->message));
    }
    FilePath& file_path = std::get<FilePath>(interpreted);
    print_parameters(file_path);

    std::string path = target_path(file_path);
    app.logging.info("File Path '" + path + "'");
    auto failure = co_await stream_to_file(std::move(path), request.body);
    if (failure && failure->stage == StorageError::Stage::folder) {
        app.logging.error("Unable to Create Path: " + failure->description);
        co_return http::Response::text(internal_server_error, "Unable to Create Path");
    }
    if (failure) app.logging.error("500 Internal Server Error: " + failure->description);
    // An abandoned request has nobody to answer; the library is left alone as well.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return http::Response::text(internal_server_error, failure ? failure->description : "");
    }
    co_await trigger_library_scan(std::move(file_path.format), app.logging);
    if (failure) co_return http::Response::text(internal_server_error, std::move(failure->description));
    co_return http::Response::empty(200);
}

}  // namespace bookdrop
