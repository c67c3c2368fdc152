// The answers of the upload resources, with the fields every one of them carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "resumable/upload_record.hpp"

namespace bookdrop {

// The address of an upload resource, as Location gives it.
std::string upload_location(std::string_view id);

// The Upload-Limit value: only the lifetime, since bookdrop sets no size limits of its own.
std::string upload_limit(const UploadRecord& record, std::int64_t now);

// 409 for an append at another offset: the offset it must use, as the draft's problem type.
http::Response mismatching_offset(std::uint64_t expected, std::uint64_t provided);

// 400 for lengths that contradict each other or the upload's.
http::Response inconsistent_length();

// A plain-text answer that says it comes from the upload resource, not from the finished file.
http::Response incomplete(unsigned status, std::string text);

}  // namespace bookdrop
