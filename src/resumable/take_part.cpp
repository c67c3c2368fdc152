#include "resumable/take_part.hpp"

#include <utility>

#include "library/trigger_library_scan.hpp"
#include "resumable/answers.hpp"
#include "resumable/append_body.hpp"
#include "resumable/part_digest.hpp"
#include "book/book_metadata_step.hpp"
#include "resumable/place_part.hpp"
#include "runtime/run_blocking.hpp"

namespace bookdrop {

namespace asio = boost::asio;

namespace {

constexpr unsigned internal_server_error = 500;

http::Response with_offset(http::Response response, const UploadRecord& record) {
    response.headers.emplace_back("Upload-Offset", std::to_string(record.offset));
    return response;
}

// The answer to a body that did not arrive whole, or not as its digest said; the offset counts what
// of it was kept (append_body.hpp).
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
        case Stage::digest:
            // Only this request's content is refused; the upload goes on from where it began.
            app.logging.error("Content Digest Mismatch: " + failure.description);
            return with_offset(incomplete(400, "Content Digest Mismatch"), record);
        case Stage::folder:
        case Stage::file:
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
asio::awaitable<http::Response> finish(UploadStore::Claim& claim, App& app) {
    const UploadRecord& record = claim.record();
    auto mismatch = co_await run_blocking([&record] { return part_digest_mismatch(record); });
    if (mismatch) {
        // Resuming cannot mend a file that is not what its sender said: the upload is over.
        app.logging.error("Content Digest Mismatch: " + *mismatch);
        co_await run_blocking([&claim] {
            claim.remove();
            return true;
        });
        co_return complete_answer(http::Response::text(400, "Content Digest Mismatch"));
    }
    book::BookMetadataStep book_step(app.book_metadata, record.target);
    const Placed placed = co_await run_blocking([&claim, &book_step] {
        const Placed placed = place_part(claim.record().part, claim.record().target,
                                         [&book_step](int fd) { return book_step.run(fd); });
        claim.forget();
        return placed;
    });
    book_step.report(app.logging);
    if (placed.folder_failed) {
        app.logging.error("Unable to Create Path: " + placed.ec.message());
        co_return complete_answer(http::Response::text(internal_server_error, "Unable to Create Path"));
    }
    if (placed.ec) {
        // Nothing new was put in place, so Kavita has nothing new to find.
        app.logging.error("500 Internal Server Error: " + placed.ec.message());
        co_return complete_answer(http::Response::text(internal_server_error, placed.ec.message()));
    }
    app.logging.info("Upload complete: '" + target_for_log(record) + "', " +
                     std::to_string(record.offset) + " bytes");
    co_await trigger_library_scan(std::string(record.scan_folder), app.logging);
    co_return complete_answer(http::Response::empty(200));
}

}  // namespace

asio::awaitable<http::Response> take_part(http::Request& request, UploadStore::Claim& claim,
                                          Part part, DigestCheck content, App& app) {
    const Appended appended = co_await append_body(request.body, claim, std::move(content));
    const UploadRecord& record = claim.record();
    if (appended.superseded) {
        app.logging.info("Append to " + upload_location(claim.id()) + " ended at " +
                         std::to_string(record.offset) + " bytes for a newer request");
        co_return with_offset(incomplete(409, "Superseded By A Newer Request"), record);
    }
    if (appended.past_length) {
        // The draft leaves no way back from an upload that has gone past its length.
        app.logging.error("400 Bad Request: upload went past its length of " +
                          std::to_string(*record.length) + " bytes");
        co_await run_blocking([&claim] {
            claim.remove();
            return true;
        });
        co_return inconsistent_length();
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
    co_return co_await finish(claim, app);
}

}  // namespace bookdrop
