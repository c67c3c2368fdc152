// The facade through which bookdrop's own code reports: tags the text, sends it to the journal or
// the console, and keeps it, as written out, in a bounded per-level buffer. Copies are deep and
// share nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "logging/log_event.hpp"
#include "logging/log_level.hpp"
#include "logging/log_text.hpp"

namespace bookdrop {

class Logging {
public:
    static Logging create();

    void info(LogText message);
    void warn(LogText message);
    void error(LogText message);

    void mem_log(LogLevel level, std::string text);

    std::map<LogLevel, std::deque<LogEvent>> lists;
    // Negative means unbounded.
    std::map<LogLevel, std::int8_t> lengths;

private:
    // Each public operation passes its own fixed line, so journal records name the facade, not
    // the caller.
    void report(LogLevel level, std::string_view tag, std::FILE* console, LogText message,
                unsigned line);
};

}  // namespace bookdrop
