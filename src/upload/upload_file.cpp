#include "upload/upload_file.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include "library/trigger_library_scan.hpp"
#include "logging/journal_attached.hpp"
#include "upload/begun_body.hpp"
#include "upload/body_failure.hpp"
#include "upload/file_path.hpp"
#include "upload/interpret_request.hpp"
#include "upload/stream_to_file.hpp"
#include "upload/upload_slots.hpp"

namespace bookdrop {

namespace asio = boost::asio;

namespace {

constexpr unsigned bad_request = 400;
constexpr unsigned internal_server_error = 500;

// One stdio call locks the stream for its whole length, so concurrent uploads cannot interleave
// their lines. On the console the "File Path" report that follows at once flushes standard output,
// so the two leave in one write; where reports go to the journal instead, the text is flushed on
// its own, before that report.
void print_parameters(const FilePath& file_path) {
    const std::string line = to_text(file_path) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (journal_attached()) std::fflush(stdout);
}

// The answer to a stored body, or to the way storing it failed.
asio::awaitable<http::Response> finish(std::optional<StorageError> failure, FilePath& file_path,
                                       App& app) {
    using Stage = StorageError::Stage;
    if (!failure) {
        co_await trigger_library_scan(std::move(file_path.format), app.logging);
        co_return http::Response::empty(200);
    }
    switch (failure->stage) {
        case Stage::folder:
            app.logging.error("Unable to Create Path: " + failure->description);
            co_return http::Response::text(internal_server_error, "Unable to Create Path");
        case Stage::malformed_body:
            // Nothing was stored, so the library has nothing new to find.
            app.logging.error("400 Bad Request: " + failure->description);
            co_return http::Response::text(400, std::move(failure->description));
        case Stage::body_idle:
            app.logging.error("408 Request Timeout: no body bytes for too long");
            co_return http::Response::text(408, "Request Body Idle Too Long");
        case Stage::digest:
            // The client is told, and the earlier file and the library are left as they were.
            app.logging.error("Content Digest Mismatch: " + failure->description);
            co_return http::Response::text(bad_request, "Content Digest Mismatch");
        case Stage::client_left:
            // An abandoned request has nobody to answer; the library is left alone as well.
            app.logging.error("500 Internal Server Error: " + failure->description);
            co_return http::Response::text(internal_server_error, std::move(failure->description));
        case Stage::file:
            break;
    }
    // Nothing new was put in place, so Kavita has nothing new to find.
    app.logging.error("500 Internal Server Error: " + failure->description);
    co_return http::Response::text(internal_server_error, std::move(failure->description));
}

}  // namespace

asio::awaitable<http::Response> upload_file(http::Request& request, App app, DigestCheck digest) {
    auto interpreted =
        interpret_request(request.target, request.headers.find("Content-Type"), app);
    if (auto* rejection = std::get_if<Rejection>(&interpreted)) {
        co_return http::Response::text(rejection->status, std::move(rejection->message));
    }
    FilePath& file_path = std::get<FilePath>(interpreted);
    print_parameters(file_path);

    std::string path = target_path(file_path);
    app.logging.info("File Path '" + target_path_for_log(file_path) + "'");
    // The slot is taken with the first body byte, as the file is made then, so heads alone hold
    // neither. A client that waits for 100 Continue sends nothing before it is asked: its slot
    // comes first, then its file, then the question.
    BegunBody body(request.body);
    boost::system::error_code never_begun;
    if (!body.awaits_continue()) never_begun = co_await body.await_first_bytes();
    if (never_begun) {
        // Nothing is made for a body that never began.
        body.release_held();
        std::optional<StorageError> failure =
            StorageError{stage_of_body_failure(never_begun), never_begun.message()};
        co_return co_await finish(std::move(failure), file_path, app);
    }
    auto slot = UploadSlot::try_take(request.connection_uploads, request.client_address);
    if (auto* refusal = std::get_if<UploadSlot::Refusal>(&slot)) {
        co_return refuse_upload(*refusal, app.logging);
    }
    book::BookMetadataStep book_step(app.book_metadata, path);
    auto failure = co_await stream_to_file(std::move(path), body, std::move(digest), &book_step);
    book_step.report(app.logging);
    co_return co_await finish(std::move(failure), file_path, app);
}

}  // namespace bookdrop
