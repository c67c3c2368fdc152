// One report kept in a Logging buffer: the tagged text exactly as written out, and when.
#pragma once

#include <chrono>
#include <string>

namespace bookdrop {

struct LogEvent {
    std::string message;
    std::chrono::system_clock::time_point time;
};

}  // namespace bookdrop
