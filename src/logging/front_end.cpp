#include "logging/front_end.hpp"

#include <atomic>
#include <string>

#include "logging/log_secrets.hpp"

namespace bookdrop::front_end {
namespace {

std::atomic<LogSink*> installed_sink{nullptr};
std::atomic<int> maximum{0};

}  // namespace

void install_sink(std::unique_ptr<LogSink> sink) {
    LogSink* expected = nullptr;
    if (installed_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
        // Deliberately never freed: records may arrive from any thread until the process ends.
        sink.release();
    }
}

void set_max_level(int level) { maximum.store(level, std::memory_order_relaxed); }

int max_level() { return maximum.load(std::memory_order_relaxed); }

void submit(const LogRecord& record) {
    if (!enabled(record.level)) return;
    if (LogSink* sink = installed_sink.load(std::memory_order_acquire)) sink->write(record);
}

void platform(LogLevel level, std::string_view target, std::string_view message,
              SourceLocation where) {
    if (!enabled(level)) return;
    const std::string text = without_secrets(message);
    submit(LogRecord{level, target, target, where.file_name(), where.line(), text, {}});
}

}  // namespace bookdrop::front_end
