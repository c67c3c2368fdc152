// Whether bytes form well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
#pragma once

#include <string_view>

namespace bookdrop {

bool valid_utf8(std::string_view bytes);

}  // namespace bookdrop
