// What a fuzz target does when a property it checks does not hold: says which one, then aborts,
// so that libFuzzer keeps the input as a crash like any sanitizer finding.
#pragma once

#include <string_view>

namespace bookdrop::fuzz {

[[noreturn]] void property_failed(std::string_view what, std::string_view detail = {});

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) property_failed(what, detail);
}

}  // namespace bookdrop::fuzz
