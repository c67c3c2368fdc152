#include "journal/journal_entry.hpp"

#include <cstdint>
#include <string>

namespace bookdrop {
namespace {

constexpr std::size_t max_field_name = 64;

char priority_digit(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return '3';
        case LogLevel::Warn: return '4';
        case LogLevel::Info: return '5';
        case LogLevel::Debug: return '6';
        case LogLevel::Trace: return '7';
    }
    return '7';
}

void append_binary_field(std::string& entry, std::string_view name, std::string_view value) {
    entry += name;
    entry += '\n';
    std::uint64_t length = value.size();
    for (int byte = 0; byte < 8; ++byte) {
        entry += static_cast<char>(length & 0xFF);
        length >>= 8;
    }
    entry += value;
    entry += '\n';
}

void append_field(std::string& entry, std::string_view name, std::string_view value) {
    if (value.find('\n') != std::string_view::npos) {
        append_binary_field(entry, name, value);
        return;
    }
    entry += name;
    entry += '=';
    entry += value;
    entry += '\n';
}

}  // namespace

std::string journal_field_name(std::string_view key) {
    std::string name;
    for (char byte : key) {
        if (name.size() == max_field_name) break;
        const bool digit = byte >= '0' && byte <= '9';
        if (name.empty() && (digit || byte == '_')) continue;
        if (byte >= 'a' && byte <= 'z') {
            name += static_cast<char>(byte - 'a' + 'A');
        } else if ((byte >= 'A' && byte <= 'Z') || digit) {
            name += byte;
        } else if (!name.empty()) {
            name += '_';
        }
    }
    return name;
}

std::string encode_journal_entry(const LogRecord& record, std::string_view identifier, pid_t pid) {
    std::string entry;
    entry.reserve(record.message.size() + record.target.size() + record.module_path.size() +
                  record.file.size() + identifier.size() + 128);
    const char priority = priority_digit(record.level);
    append_field(entry, "PRIORITY", std::string_view(&priority, 1));
    append_binary_field(entry, "MESSAGE", record.message);
    append_field(entry, "SYSLOG_PID", std::to_string(pid));
    if (!identifier.empty()) append_field(entry, "SYSLOG_IDENTIFIER", identifier);
    if (!record.file.empty()) append_field(entry, "CODE_FILE", record.file);
    if (!record.module_path.empty()) append_field(entry, "CODE_MODULE", record.module_path);
    if (record.line) append_field(entry, "CODE_LINE", std::to_string(*record.line));
    append_field(entry, "TARGET", record.target);
    for (const auto& [key, value] : record.key_values) {
        const std::string name = journal_field_name(key);
        if (!name.empty()) append_binary_field(entry, name, value);
    }
    return entry;
}

}  // namespace bookdrop
