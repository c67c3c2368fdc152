/*
 * Builds the answers and header values that upload requests get back. The two typed refusals share
 * one helper that writes the problem JSON by hand, while incomplete wraps a plain-text response;
 * all three mark the answer with Upload-Complete "?0". Every value is computed from the arguments,
 * so no call depends on an earlier one.
 */
#include "resumable/answers.hpp"

#include "resumable/upload_store.hpp"

namespace bookdrop {
namespace {

constexpr std::string_view problem_types = "https://iana.org/assignments/http-problem-types#";

// members goes in raw before the closing brace, so it must be empty or begin with a comma. Nothing
// here is escaped: type and title have to be text that needs no JSON escaping.
http::Response problem(unsigned status, std::string_view type, std::string_view title,
                       std::string members) {
    http::Response response{status,
                            {{"Content-Type", "application/problem+json"},
                             {"Upload-Complete", "?0"}},
                            {}};
    response.body = "{\"type\":\"" + std::string(problem_types) + std::string(type) +
                    "\",\"title\":\"" + std::string(title) + "\"" + members + "}";
    return response;
}

}  // namespace

std::string upload_location(std::string_view id) { return "/upload/" + std::string(id); }

std::string upload_limit(const UploadRecord& record, std::int64_t now) {
    return "max-age=" + std::to_string(UploadStore::remaining_seconds(record, now));
}

http::Response mismatching_offset(std::uint64_t expected, std::uint64_t provided) {
    // For expected 100 and provided 40 the object ends in
    // ,"expected-offset":100,"provided-offset":40 and the Upload-Offset header repeats the 100.
    auto response = problem(409, "mismatching-upload-offset",
                            "offset from request does not match offset of resource",
                            ",\"expected-offset\":" + std::to_string(expected) +
                                ",\"provided-offset\":" + std::to_string(provided));
    response.headers.emplace_back("Upload-Offset", std::to_string(expected));
    return response;
}

http::Response inconsistent_length() {
    return problem(400, "inconsistent-upload-length", "inconsistent length values for upload", "");
}

http::Response incomplete(unsigned status, std::string text) {
    auto response = http::Response::text(status, std::move(text));
    response.headers.emplace_back("Upload-Complete", "?0");
    return response;
}

}  // namespace bookdrop
