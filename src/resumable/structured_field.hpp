// The structured-field items (RFC 9651) that resumable uploads carry: Upload-Complete is a
// Boolean, Upload-Offset and Upload-Length non-negative Integers. Anything else is no value, and
// the field is then ignored as if it were absent. Parameters after the item are allowed and
// ignored, since no parameter means anything to these fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bookdrop {

std::optional<bool> structured_boolean(std::string_view field);

std::optional<std::uint64_t> structured_non_negative_integer(std::string_view field);

}  // namespace bookdrop
