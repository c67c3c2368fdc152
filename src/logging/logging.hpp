// The facade through which bookdrop's own code reports: tags the text, sends it to the journal or
// the console, and keeps it, as written out, in a bounded per-level buffer. Copies are deep and
// share nothing. Credentials are cut from every text; the information and warnings of a request
// draw from its client's log budget (errors never do).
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

    // From now on information and warnings are the client's and draw from its budget; an empty
    // address makes them the service's own again (start-up, Kavita's answers).
    void attribute_to(std::string client_address) { client_ = std::move(client_address); }

    std::map<LogLevel, std::deque<LogEvent>> lists;
    // Negative means unbounded.
    std::map<LogLevel, std::int8_t> lengths;

private:
    // Each public operation passes its own fixed line, so journal records name the facade, not
    // the caller.
    void report(LogLevel level, std::string_view tag, std::FILE* console, LogText message,
                unsigned line);

    std::string client_;
};

}  // namespace bookdrop
