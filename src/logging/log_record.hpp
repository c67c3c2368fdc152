// What the front end hands to its sink: a record that lives only for the duration of the call.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "logging/log_level.hpp"

namespace bookdrop {

using LogField = std::pair<std::string_view, std::string_view>;

struct LogRecord {
    LogLevel level;
    std::string_view target;
    std::string_view module_path;
    std::string_view file;
    std::optional<unsigned> line;
    std::string_view message;
    std::span<const LogField> key_values;
};

// The one process-wide destination of records; must accept concurrent calls and never throw.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) noexcept = 0;
};

}  // namespace bookdrop
