// Status codes as people read them: "415 Unsupported Media Type", and the class a code belongs to.
#pragma once

#include <string>
#include <string_view>

namespace bookdrop {

// The code and its registered reason phrase; the code alone when it has none.
std::string status_text(long status);

// "informational", "success", "redirection", "client error" or "server error".
std::string_view status_class(long status);

}  // namespace bookdrop
