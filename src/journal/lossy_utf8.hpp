// Turns arbitrary bytes into UTF-8 text, for names the operating system hands over unchecked.
#pragma once

#include <string>
#include <string_view>

namespace bookdrop {

// Each maximal ill-formed subsequence becomes one U+FFFD, the usual Unicode practice, so a single
// stray byte never swallows the valid text after it.
std::string lossy_utf8(std::string_view bytes);

}  // namespace bookdrop
