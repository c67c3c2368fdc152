// Percent-decoding of query values. Deliberately lenient: a "%" without two hexadecimal digits
// after it stays as it is, and "+" is not a space.
#pragma once

#include <string>
#include <string_view>

namespace bookdrop {

// The decoded bytes; they need not be valid UTF-8.
std::string percent_decode(std::string_view encoded);

}  // namespace bookdrop
