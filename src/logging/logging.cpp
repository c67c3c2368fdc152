#include "logging/logging.hpp"

#include <cstdio>
#include <stdexcept>

#include "logging/front_end.hpp"
#include "logging/journal_attached.hpp"
#include "logging/log_budget.hpp"
#include "logging/log_secrets.hpp"

namespace bookdrop {
namespace {

constexpr std::string_view facade_target = "api_backend::logging";

// The newline is appended for the write and taken off again, so the text is not copied for it.
void write_console_line(std::FILE* stream, std::string& text) {
    // One locked write per line keeps lines of concurrent requests whole, also on an unbuffered
    // stderr shared with other processes; a failing console is ignored because reporting must
    // never fail towards its caller.
    text += '\n';
    ::flockfile(stream);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    ::funlockfile(stream);
    text.pop_back();
}

}  // namespace

Logging Logging::create() {
    Logging logging;
    for (auto [level, length] : {std::pair{LogLevel::Error, -1}, {LogLevel::Warn, 40},
                                 {LogLevel::Info, 20}, {LogLevel::Debug, 10},
                                 {LogLevel::Trace, 5}}) {
        logging.lists.emplace(level, std::deque<LogEvent>{});
        logging.lengths.emplace(level, static_cast<std::int8_t>(length));
    }
    return logging;
}

void Logging::info(LogText message) {
    report(LogLevel::Info, "[INFO] ", stdout, std::move(message), __LINE__);
}

void Logging::warn(LogText message) {
    report(LogLevel::Warn, "[WARN] ", stdout, std::move(message), __LINE__);
}

void Logging::error(LogText message) {
    report(LogLevel::Error, "[ERROR] ", stderr, std::move(message), __LINE__);
}

void Logging::report(LogLevel level, std::string_view tag, std::FILE* console,
                     LogText message, unsigned line) {
    const bool on_console = !journal_attached();
    std::string text = std::string(tag) +
                       without_secrets(on_console ? message.for_console() : message.exact());
    // A record past its client's budget is only counted there, and reported later in one line.
    // Only a record that would be written draws: one the level filters out must neither use up
    // the budget nor be counted as held back.
    const bool wanted = on_console || front_end::enabled(level);
    const bool written = wanted && (level == LogLevel::Error || client_.empty() ||
                                    log_budgets().draw(client_));
    if (written && on_console) {
        write_console_line(console, text);
    } else if (written) {
        front_end::submit(LogRecord{level, facade_target, facade_target, __FILE__, line, text, {}});
    }
    mem_log(level, std::move(text));
}

void Logging::mem_log(LogLevel level, std::string text) {
    auto length = lengths.find(level);
    if (length == lengths.end()) throw std::logic_error("All Levels Should Have Lengths Initialized");
    auto list = lists.find(level);
    if (list == lists.end()) throw std::logic_error("All Levels Should Have Empty Lists Initialized");
    auto& queue = list->second;
    queue.push_back(LogEvent{std::move(text), std::chrono::system_clock::now()});
    if (length->second < 0) return;
    while (queue.size() > static_cast<std::size_t>(length->second)) queue.pop_front();
}

}  // namespace bookdrop
