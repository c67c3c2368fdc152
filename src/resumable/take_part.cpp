#include "resumable/take_part.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "library/trigger_library_scan.hpp"
#include "resumable/answers.hpp"
#include "resumable/append_body.hpp"
#include "resumable/part_digest.hpp"
#include "book/book_metadata_step.hpp"
#include "runtime/run_blocking.hpp"
#include "upload/temp_file.hpp"

namespace bookdrop {

namespace asio = boost::asio;

namespace {

constexpr unsigned internal_server_error = 500;
// Asio would turn an error_code result into an exception; these are expected outcomes.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

http::Response with_offset(http::Response response, const UploadRecord& record) {
    response.headers.emplace_back("Upload-Offset", std::to_string(record.offset));
    return response;
}

// The answer to a body that did not arrive whole; what did arrive is counted in the offset.
http::Response interrupted(const StorageError& failure, const UploadRecord& record, App& app) {
    using Stage = StorageError::Stage;
    switch (failure.stage) {
        case Stage::malformed_body:
            app.logging.error("400 Bad Request: " + failure.description);
            return with_offset(incomplete(400, failure.description), record);
        case Stage::body_idle:
            app.logging.error("408 Request Timeout: no body bytes for too long");
            return with_offset(incomplete(408, "Request Body Idle Too Long"), record);
        case Stage::client_left:
            // Nobody is left to answer; the client asks for the offset when it comes back.
            app.logging.info("Upload interrupted at " + std::to_string(record.offset) +
                             " bytes: " + failure.description);
            return with_offset(incomplete(internal_server_error, failure.description), record);
        case Stage::folder:
        case Stage::file:
        case Stage::digest:
            break;
    }
    app.logging.error("500 Internal Server Error: " + failure.description);
    return with_offset(incomplete(internal_server_error, failure.description), record);
}

http::Response complete_answer(http::Response response) {
    response.headers.emplace_back("Upload-Complete", "?1");
    return response;
}

// The part becomes the target, as a plain upload's temporary file does.
asio::awaitable<http::Response> finish(UploadStore& store, const UploadStore::Claim& claim,
                                       const UploadRecord& record, App& app) {
    auto mismatch = co_await run_blocking([&record] { return part_digest_mismatch(record); });
    if (mismatch) {
        // Resuming cannot mend a file that is not what its sender said: the upload is over.
        app.logging.error("Content Digest Mismatch: " + *mismatch);
        co_await run_blocking([&store, &claim, &record] {
            store.remove(claim.id(), record);
            return true;
        });
        co_return complete_answer(http::Response::text(400, "Content Digest Mismatch"));
    }
    book::BookMetadataStep book_step(app.book_metadata, record.target);
    auto [committed] = co_await run_blocking([&record, &book_step]() -> boost::system::error_code {
        const std::string folder = record.part.substr(0, record.part.rfind('/'));
        auto part = TempFile::adopt(folder, record.part);
        if (!part) return part.error();
        if (!book_step.run(part->fd())) return make_error_code(boost::system::errc::io_error);
        // A part that cannot be put in place is removed with the TempFile.
        return part->commit(record.target);
    }, as_value);
    co_await run_blocking([&store, &claim] {
        store.forget(claim.id());
        return true;
    });
    book_step.report(app.logging);
    if (committed) {
        app.logging.error("500 Internal Server Error: " + committed.message());
        co_await trigger_library_scan(std::string(record.scan_folder), app.logging);
        co_return complete_answer(http::Response::text(internal_server_error, committed.message()));
    }
    app.logging.info("Upload complete: '" + record.target + "', " + std::to_string(record.offset) +
                     " bytes");
    co_await trigger_library_scan(std::string(record.scan_folder), app.logging);
    co_return complete_answer(http::Response::empty(200));
}

}  // namespace

asio::awaitable<http::Response> take_part(http::Request& request, UploadStore& store,
                                          const UploadStore::Claim& claim, UploadRecord record,
                                          Part part, App& app) {
    const Appended appended = co_await append_body(request.body, record, claim);
    if (appended.cancelled) co_return incomplete(404, "Upload Cancelled");
    record.offset += appended.bytes;
    if (appended.past_length) {
        // The draft leaves no way back from an upload that has gone past its length.
        app.logging.error("400 Bad Request: upload went past its length of " +
                          std::to_string(*record.length) + " bytes");
        co_await run_blocking([&store, &claim, &record] {
            store.remove(claim.id(), record);
            return true;
        });
        co_return inconsistent_length();
    }
    auto [saved] = co_await run_blocking(
        [&store, &claim, &record] { return store.save(claim, record); }, as_value);
    if (saved) {
        if (claim.cancelled()) co_return incomplete(404, "Upload Cancelled");
        app.logging.error("500 Internal Server Error: " + saved.message());
        co_return incomplete(internal_server_error, "Upload State Not Stored");
    }
    if (appended.failure) co_return interrupted(*appended.failure, record, app);
    if (!part.last) {
        http::Response answer = http::Response::empty(part.creating ? 201 : 204);
        if (part.creating) {
            answer.headers.emplace_back("Location", upload_location(claim.id()));
            answer.headers.emplace_back("Upload-Limit", upload_limit(record, UploadStore::now()));
        }
        answer.headers.emplace_back("Upload-Complete", "?0");
        co_return with_offset(std::move(answer), record);
    }
    if (record.length && *record.length != record.offset) {
        app.logging.error("400 Bad Request: upload completed at " + std::to_string(record.offset) +
                          " bytes of " + std::to_string(*record.length));
        co_return with_offset(inconsistent_length(), record);
    }
    co_return co_await finish(store, claim, record, app);
}

}  // namespace bookdrop
