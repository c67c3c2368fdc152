// The name the journal files our entries under: the running executable's file name.
#pragma once

#include <string>

namespace bookdrop {

// Empty when the system cannot tell the executable's path; bytes that are not UTF-8 become U+FFFD.
std::string executable_identifier();

}  // namespace bookdrop
