// The process-wide logging front end: one maximum level and one sink, both set once at start-up
// before any other thread runs, then only read.
#pragma once

#include <memory>
#include <string_view>

#include "logging/log_record.hpp"
#include "logging/source_location.hpp"

namespace bookdrop::front_end {

// Takes ownership; later calls are ignored, the first sink stays for the life of the process.
void install_sink(std::unique_ptr<LogSink> sink);

// 0 switches everything off; otherwise a LogLevel number.
void set_max_level(int level);
int max_level();

inline bool enabled(LogLevel level) { return level_number(level) <= max_level(); }

// Hands the record to the sink when it passes the maximum level; dropped while no sink is
// installed.
void submit(const LogRecord& record);

// Records of bookdrop's own platform layers (HTTP server, HTTP/2, HTTP client), tagged with the
// caller's location, with credentials cut from the message (they may quote what a client sent).
// Build the message only after checking enabled() when it costs anything.
void platform(LogLevel level, std::string_view target, std::string_view message,
              SourceLocation where = SourceLocation::current());

}  // namespace bookdrop::front_end
