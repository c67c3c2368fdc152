/*
 * Handles creation, offset queries, appends and cancellation of resumable uploads, as coroutines
 * that leave the store's disk work to run_blocking. Creation checks the request, takes an upload
 * slot, has the store make a record and announces its location before reading the body. The other
 * three take the id from the path and go through claim(), which checks whose upload it is before
 * it asks any running request to give way. Creation and append both end in take_part, which needs
 * the claim, and the slot taken beside it, to stay alive in the caller's frame until it returns.
 */
#include "resumable/resumable_uploads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "access/access_check.hpp"
#include "http/router.hpp"
#include "resumable/answers.hpp"
#include "resumable/claim_upload.hpp"
#include "resumable/place_part.hpp"
#include "resumable/repr_digests.hpp"
#include "resumable/structured_field.hpp"
#include "resumable/take_part.hpp"
#include "runtime/run_blocking.hpp"
#include "upload/digest_fields.hpp"
#include "upload/file_path.hpp"
#include "upload/interpret_request.hpp"
#include "upload/upload_slots.hpp"

namespace bookdrop {

namespace asio = boost::asio;

namespace {

constexpr unsigned service_unavailable = 503;

// An absent field and a malformed one both come back as no value. A bad Upload-Length is therefore
// passed over, while append refuses a bad Upload-Offset as a missing one.
std::optional<std::uint64_t> integer_field(const http::Headers& headers, std::string_view name) {
    const auto value = headers.find(name);
    return value ? structured_non_negative_integer(*value) : std::nullopt;
}

// Content-Length is a plain decimal, which the connection has already checked.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
    const auto value = headers.find("Content-Length");
    if (!value) return std::nullopt;
    return structured_non_negative_integer(*value);
}

// The length the request gives the whole upload, given the offset its content starts at: from
// Upload-Length, and from the content's own length when it is the last part. No value inside
// when it gives none; an error when its indications disagree with each other or with known.
struct Lengths {
    // Once false it stays false, and length is then only the last value seen, so callers look at
    // this first.
    bool consistent = true;
    std::optional<std::uint64_t> length;
};
// With 600 bytes stored and a known length of 1000, a last part with Content-Length 400 indicates
// 600 + 400 = 1000 and is consistent. With Content-Length 300 it indicates 900, which contradicts
// the 1000.
Lengths lengths_of(const http::Headers& headers, bool last, std::uint64_t offset,
                   std::optional<std::uint64_t> known) {
    Lengths result{true, known};
    // Each indication is compared with the one before it, the known length being the first. One
    // that is absent changes nothing, so the known length survives a request that says nothing
    // about it.
    auto take = [&result](std::optional<std::uint64_t> indicated) {
        if (!indicated) return;
        if (result.length && *result.length != *indicated) result.consistent = false;
        result.length = indicated;
    };
    take(integer_field(headers, "Upload-Length"));
    if (last) {
        if (const auto content = content_length(headers)) take(offset + *content);
    }
    // Catches a length below what is already stored even when nothing else contradicts it:
    // Upload-Length 50 on an append at offset 100, with no length known before.
    if (result.length && *result.length < offset) result.consistent = false;
    return result;
}

http::Response too_busy(App& app, std::string message, const char* retry_after) {
    // Logged first, because the next line moves the message away.
    app.logging.error(message);
    auto busy = http::Response::text(service_unavailable, std::move(message));
    busy.headers.emplace_back("Retry-After", retry_after);
    return busy;
}

// The path must start with resource_prefix: /upload/a1b2 gives a1b2. Callers copy the result into
// a string of their own before they first suspend.
std::string_view id_of(const http::Request& request) {
    return http::path_of(request.target).substr(ResumableUploads::resource_prefix.size());
}

http::Response not_found() { return http::Response::empty(404); }

// Content-Digest describes the content of the request it comes with (RFC 9530), so each request
// of an upload is checked against its own. The field was found well-formed before the handler.
DigestCheck content_digest(const http::Headers& headers) {
    DigestFields fields;
    if (read_digest_field(headers, "Content-Digest", fields)) return {};
    return DigestCheck(std::move(fields.expected));
}

}  // namespace

// Both ?1 and ?0 ask for a resumable upload; the value only tells whether this request carries the
// last part.
bool ResumableUploads::requested(const http::Headers& headers) {
    const auto field = headers.find("Upload-Complete");
    return field && structured_boolean(*field).has_value();
}

asio::awaitable<http::Response> ResumableUploads::create(http::Request& request, App app) const {
    const auto content_type = request.headers.find("Content-Type");
    auto interpreted = interpret_request(request.target, content_type, app);
    if (auto* rejection = std::get_if<Rejection>(&interpreted)) {
        co_return http::Response::text(rejection->status, std::move(rejection->message));
    }
    // Both dereferences rely on requested() having been true for these headers. Without that check
    // an absent or malformed field would be undefined behaviour here.
    const bool last = *structured_boolean(*request.headers.find("Upload-Complete"));
    const Lengths lengths = lengths_of(request.headers, last, 0, std::nullopt);
    if (!lengths.consistent) {
        app.logging.error("400 Bad Request: inconsistent upload length");
        co_return inconsistent_length();
    }
    // Taken before anything is written, so a refused request leaves no record behind. It stays in
    // this frame until the body has been dealt with.
    auto slot = UploadSlot::try_take(request.connection_uploads, request.client_address);
    if (auto* refusal = std::get_if<UploadSlot::Refusal>(&slot)) {
        co_return refuse_upload(*refusal, app.logging);
    }

    const FilePath& file_path = std::get<FilePath>(interpreted);
    UploadRecord record;
    record.target = target_path(file_path);
    record.scan_folder = file_path.format;
    record.content_type = std::string(content_type.value_or(""));
    record.length = lengths.length;
    record.created = UploadStore::now();
    record.touched = record.created;
    record.token_mac = seal_.mac();
    // With a token, all its uploads share one owner, in the same form that TokenSeal::renew
    // writes. Without one the seal's MAC is empty, and the peer's address tells owners apart.
    record.owner = seal_.mac().empty() ? "address " + request.peer_address : "token " + seal_.mac();
    // At most max_digest_members values in one well-formed field: always room in a new record.
    keep_repr_digests(request.headers, record);
    app.logging.info("File Path '" + target_path_for_log(file_path) + "'");

    // Asked before the record exists, so that a client does not send a whole file towards a folder
    // that cannot be made. as_tuple hands the error back as a value instead of throwing it.
    auto [unmakeable] = co_await run_blocking(
        [&record] { return folder_could_be_made(record.target); }, asio::as_tuple(asio::use_awaitable));
    if (unmakeable) {
        app.logging.error("Unable to Create Path: " + unmakeable.message());
        co_return http::Response::text(500, "Unable to Create Path");
    }
    UploadStore& store = *store_;
    auto created = co_await run_blocking([&store, &record] { return store.create(record); });
    if (!created) {
        if (created.error().error == UploadStore::CreateError::too_many) {
            // Places come free as uploads finish, are cancelled or go an hour without a byte.
            co_return too_busy(app, "Too Many Unfinished Uploads", "3600");
        }
        app.logging.error("500 Internal Server Error: " + created.error().description);
        co_return http::Response::text(500, std::move(created.error().description));
    }
    UploadStore::Claim& claim = *created;
    app.logging.info("Upload resource " + upload_location(claim.id()) + " created");
    // Sent before the body is read: if the connection breaks halfway, the client already knows
    // where to ask for the offset and resume.
    http::InterimResponse resumption{104, std::string("Upload Resumption Supported"), {}};
    resumption.headers.emplace_back("Location", upload_location(claim.id()));
    resumption.headers.emplace_back("Upload-Limit", upload_limit(claim.record(), record.created));
    co_await request.body.send_interim(resumption);
    co_return co_await take_part(request, claim, Part{true, last}, content_digest(request.headers),
                                 app);
}

// Methods are matched exactly, in upper case. The result is a member pointer, to be called on a
// ResumableUploads object after a check for null.
ResumableUploads::Action ResumableUploads::action_for(std::string_view method) {
    if (method == "HEAD") return &ResumableUploads::offset;
    if (method == "PATCH") return &ResumableUploads::append;
    if (method == "DELETE") return &ResumableUploads::cancel;
    return nullptr;
}

// Only peeks, taking no claim and not consulting the seal, so a running append is left
// undisturbed.
asio::awaitable<bool> ResumableUploads::names_an_upload(const http::Request& request) const {
    const std::string id(id_of(request));
    UploadStore& store = *store_;
    co_return co_await run_blocking([&store, &id] { return store.peek(id).has_value(); });
}

asio::awaitable<std::variant<UploadStore::Claim, http::Response>> ResumableUploads::claim(
    const std::string& id, App& app) const {
    UploadStore& store = *store_;
    // Whose it is comes first, so that a request with another token never ends a running append.
    auto peeked = co_await run_blocking([&store, &id] { return store.peek(id); });
    if (!peeked) co_return not_found();
    if (!seal_.seals(*peeked)) {
        app.logging.warn("Unauthorized: " + upload_location(id) + " belongs to another token");
        co_return unauthorized();
    }
    // The upload may have ended since the peek, which is why a missing one has to be handled again
    // below.
    auto claimed = co_await claim_upload(store, id);
    if (claimed) {
        // A record still carrying the older token hash is moved to the MAC here, after the claim,
        // when no other request is working on it. This changes the record in memory; nothing is
        // written at this point.
        seal_.renew(claimed->record());
        co_return std::move(*claimed);
    }
    switch (claimed.error()) {
        case UploadStore::ClaimRefusal::busy:
            app.logging.error("409 Conflict: another request is appending to " +
                              upload_location(id));
            co_return incomplete(409, "Another Request Is Appending To This Upload");
        case UploadStore::ClaimRefusal::missing:
            break;
        case UploadStore::ClaimRefusal::failed:
            app.logging.error("500 Internal Server Error: the record of " + upload_location(id) +
                              " cannot be read");
            co_return incomplete(500, "Upload State Not Readable");
    }
    co_return not_found();
}

// Goes through the claim rather than a peek, so the offset reported is not one that a running
// append is still moving.
asio::awaitable<http::Response> ResumableUploads::offset(http::Request& request, App app) const {
    const std::string id(id_of(request));
    auto claimed = co_await claim(id, app);
    if (auto* refusal = std::get_if<http::Response>(&claimed)) co_return std::move(*refusal);
    const UploadRecord& record = std::get<UploadStore::Claim>(claimed).record();
    http::Response answer = http::Response::empty(204);
    // The upload is not complete while it can still be claimed, hence the fixed ?0. The offset
    // changes with each append, so a cached answer would send the client to the wrong place.
    answer.headers = {{"Upload-Offset", std::to_string(record.offset)},
                      {"Upload-Complete", "?0"},
                      {"Upload-Limit", upload_limit(record, UploadStore::now())},
                      {"Cache-Control", "no-store"}};
    if (record.length) answer.headers.emplace_back("Upload-Length", std::to_string(*record.length));
    co_return answer;
}

asio::awaitable<http::Response> ResumableUploads::append(http::Request& request, App app) const {
    const std::string id(id_of(request));
    // A request that could never append ends no running one.
    const auto content_type = request.headers.find("Content-Type");
    if (!content_type || !content_type->starts_with("application/partial-upload")) {
        app.logging.error("415 Unsupported Media Type: an append is application/partial-upload");
        co_return incomplete(415, "Content-Type Must Be application/partial-upload");
    }
    const auto provided = integer_field(request.headers, "Upload-Offset");
    const auto complete = request.headers.find("Upload-Complete");
    const auto last = complete ? structured_boolean(*complete) : std::nullopt;
    // Tests whether last has a value, not what it is: ?0 passes, and only an absent or malformed
    // field is refused.
    if (!provided || !last) {
        app.logging.error("400 Bad Request: an append needs Upload-Offset and Upload-Complete");
        co_return incomplete(400, "Upload-Offset and Upload-Complete Required");
    }
    auto claimed = co_await claim(id, app);
    if (auto* refusal = std::get_if<http::Response>(&claimed)) co_return std::move(*refusal);
    UploadStore::Claim& claim = std::get<UploadStore::Claim>(claimed);
    UploadRecord& record = claim.record();
    // The offsets must be equal, since a lower one would store bytes twice and a higher one would
    // leave a gap. With 1000 bytes stored, an append at 800 gets 409 and both numbers.
    if (*provided != record.offset) {
        app.logging.error("409 Conflict: append at " + std::to_string(*provided) + ", offset is " +
                          std::to_string(record.offset));
        co_return mismatching_offset(record.offset, *provided);
    }
    const Lengths lengths = lengths_of(request.headers, *last, record.offset, record.length);
    if (!lengths.consistent) {
        app.logging.error("400 Bad Request: inconsistent upload length");
        co_return inconsistent_length();
    }
    if (!keep_repr_digests(request.headers, record)) {
        app.logging.error("400 Bad Request: more than " + std::to_string(max_digest_members) +
                          " Repr-Digest values for " + upload_location(id));
        co_return incomplete(400, "Too Many Repr-Digest Values");
    }
    // Keeps the earlier length when this request gave none, as lengths_of started from it.
    record.length = lengths.length;
    // Declared after the claim and so destroyed before it. A newer append that waits for this
    // claim asks for its own slot only afterwards.
    auto slot = UploadSlot::try_take(request.connection_uploads, request.client_address);
    if (auto* refusal = std::get_if<UploadSlot::Refusal>(&slot)) {
        co_return refuse_upload(*refusal, app.logging);
    }
    co_return co_await take_part(request, claim, Part{false, *last},
                                 content_digest(request.headers), app);
}

asio::awaitable<http::Response> ResumableUploads::cancel(http::Request& request, App app) const {
    const std::string id(id_of(request));
    auto claimed = co_await claim(id, app);
    if (auto* refusal = std::get_if<http::Response>(&claimed)) co_return std::move(*refusal);
    UploadStore::Claim& claim = std::get<UploadStore::Claim>(claimed);
    // Holding the claim means no append is writing to the upload while it is removed. The lambda's
    // result is not used.
    co_await run_blocking([&claim] {
        claim.remove();
        return true;
    });
    app.logging.info("Upload resource " + upload_location(id) + " cancelled");
    co_return http::Response::empty(204);
}

}  // namespace bookdrop
