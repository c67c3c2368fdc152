// The encoding of log records as entries of the systemd journal's native protocol.
//
// Read back by the protocol's own rules, an entry holds exactly the record's fields, in their
// order, with every value byte for byte. Field names made from keys are names journald keeps, and
// making a name from a name changes nothing.
#include "journal/journal_entry.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "property.hpp"

using namespace bookdrop;
using fuzz::require;

namespace {

struct Field {
    std::string name;
    std::string value;
    bool length_prefixed;

    bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

// nullopt for bytes that are not a sequence of whole fields.
std::optional<Fields> read_entry(std::string_view entry) {
    Fields fields;
    while (!entry.empty()) {
        const std::size_t line_end = entry.find('\n');
        if (line_end == std::string_view::npos) return std::nullopt;
        const std::string_view line = entry.substr(0, line_end);
        entry.remove_prefix(line_end + 1);
        if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
            fields.push_back(
                {std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)), false});
            continue;
        }
        if (entry.size() < 8) return std::nullopt;
        std::uint64_t length = 0;
        for (int byte = 7; byte >= 0; --byte) {
            length = (length << 8) | static_cast<unsigned char>(entry[byte]);
        }
        entry.remove_prefix(8);
        if (entry.size() <= length || entry[length] != '\n') return std::nullopt;
        fields.push_back({std::string(line), std::string(entry.substr(0, length)), true});
        entry.remove_prefix(length + 1);
    }
    return fields;
}

bool journal_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '_' ||
        (name.front() >= '0' && name.front() <= '9')) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Fields take the length-prefixed form when a line cannot hold their value.
Field plain(std::string name, std::string value) {
    const bool multi_line = value.find('\n') != std::string::npos;
    return {std::move(name), std::move(value), multi_line};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto level = static_cast<LogLevel>(input.ConsumeIntegralInRange(1, 5));
    const std::string target = input.ConsumeRandomLengthString(256);
    const std::string module_path = input.ConsumeRandomLengthString(256);
    const std::string file = input.ConsumeRandomLengthString(256);
    const std::optional<unsigned> line =
        input.ConsumeBool() ? std::optional(input.ConsumeIntegral<unsigned>()) : std::nullopt;
    const std::string identifier = input.ConsumeRandomLengthString(256);
    const auto pid = input.ConsumeIntegral<pid_t>();
    std::vector<std::string> texts;
    for (std::size_t pairs = input.ConsumeIntegralInRange(0, 4); pairs > 0; --pairs) {
        texts.push_back(input.ConsumeRandomLengthString(256));
        texts.push_back(input.ConsumeRandomLengthString(256));
    }
    const std::string message = input.ConsumeRemainingBytesAsString();
    std::vector<LogField> key_values;
    for (std::size_t i = 0; i < texts.size(); i += 2)
        key_values.emplace_back(texts[i], texts[i + 1]);

    const LogRecord record{level, target, module_path, file, line, message, key_values};
    const std::string entry = encode_journal_entry(record, identifier, pid);

    Fields expected{plain("PRIORITY", std::to_string(level_number(level) + 2)),
                    {"MESSAGE", message, true},
                    plain("SYSLOG_PID", std::to_string(pid))};
    if (!identifier.empty()) expected.push_back(plain("SYSLOG_IDENTIFIER", identifier));
    if (!file.empty()) expected.push_back(plain("CODE_FILE", file));
    if (!module_path.empty()) expected.push_back(plain("CODE_MODULE", module_path));
    if (line) expected.push_back(plain("CODE_LINE", std::to_string(*line)));
    expected.push_back(plain("TARGET", target));
    for (const auto& [key, value] : key_values) {
        const std::string name = journal_field_name(key);
        require(name.empty() || journal_name(name), "a field name is one journald keeps", name);
        require(journal_field_name(name) == name, "a field name made from a name is that name",
                name);
        if (!name.empty()) expected.push_back({name, std::string(value), true});
    }

    const auto fields = read_entry(entry);
    require(fields.has_value(), "an entry is a sequence of whole fields", entry);
    require(*fields == expected,
            "an entry holds the record's fields in order and form, byte for byte", entry);
    return 0;
}
