// Turns the query string and Content-Type of an upload into a FilePath, or into the reason the
// upload is refused. Every query piece is logged as it is read; a refusal is logged as well. The
// one look at the disk: the longest file name the target's file system takes.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "config/app.hpp"
#include "upload/file_path.hpp"
#include "upload/rejection.hpp"

namespace bookdrop {

// target is the request target as sent (path and query); content_type the first Content-Type
// field, if any.
std::variant<FilePath, Rejection> interpret_request(std::string_view target,
                                                    std::optional<std::string_view> content_type,
                                                    App& app);

}  // namespace bookdrop
