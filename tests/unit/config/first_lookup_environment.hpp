// What the private .env of the test program's first setting lookup sets.
#pragma once

#include <string_view>

namespace bookdrop::test {

inline constexpr std::string_view first_lookup_variable = "BOOKDROP_TEST_FIRST_LOOKUP";
inline constexpr std::string_view first_lookup_value = "loaded-by-the-first-lookup";

}  // namespace bookdrop::test
