// The number in a volume's name, by the rule the upload page and scripts/upload use to make
// names ("Vol " and the plain number), so that what they send is read back as the index written
// into the book.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bookdrop::book {

// "003" -> "3", "1.50" -> "1.5", "1,5" -> "1.5", "2.0" -> "2"; nothing when the text, less the
// spaces around it, is not digits with at most one decimal separator.
std::optional<std::string> plain_number(std::string_view text);

// "Vol 1" -> "1", "Vol. 10.5" -> "10.5", "Volume 03" -> "3", "v2" -> "2", "7" -> "7"; nothing for a
// name such as "Saga Three" or "Vol 1+2".
std::optional<std::string> volume_number(std::string_view volume);

}  // namespace bookdrop::book
