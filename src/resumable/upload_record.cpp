/*
 * Writes an upload record as lines of text and reads it back. to_text() passes each field through
 * line(), which escapes the value; record_from_text() cuts the text at its line breaks, undoes the
 * escaping and fills the field that the name selects. The two must agree on the names: a field
 * added to the writer needs a branch in the reader, which refuses the whole text at a name it
 * doesn't know.
 */
#include "resumable/upload_record.hpp"

#include <charconv>

namespace bookdrop {
namespace {

// Paths come from the query and may hold any character, so the line breaks that end a value and
// the escape character itself are written as %XX.
std::string escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (const char c : value) {
        if (c == '%' || c == '\n' || c == '\r') {
            out += '%';
            // A line feed is 0x0A, so it is stored as %0A. The cast keeps the shift from working
            // on a negative char.
            out += hex[static_cast<unsigned char>(c) >> 4];
            out += hex[static_cast<unsigned char>(c) & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes escaped(), but takes any two hex digits after a percent sign, not just the three codes
// written there. No value when a percent sign lacks them.
std::optional<std::string> unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        unsigned byte = 0;
        // Both digits must lie inside the value before pointers to them are formed: "%0" has size
        // 2, so i + 2 is already past its end.
        if (i + 2 >= value.size()) return std::nullopt;
        const auto [end, ec] = std::from_chars(value.data() + i + 1, value.data() + i + 3, byte, 16);
        // from_chars stops without an error at the first character that is no digit: "%4z" would
        // pass as 4 if end weren't compared.
        if (ec != std::errc{} || end != value.data() + i + 3) return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

// The whole text must be one number in range: empty text, "12x" or an overflow gives no value, as
// does a minus sign for an unsigned type.
template <class Number>
std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void line(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ' ';
    out += escaped(value);
    out += '\n';
}

}  // namespace

std::string to_text(const UploadRecord& record) {
    std::string out;
    line(out, "target", record.target);
    line(out, "part", record.part);
    line(out, "scan-folder", record.scan_folder);
    line(out, "content-type", record.content_type);
    line(out, "offset", std::to_string(record.offset));
    // Left out while unknown, so that a length of 0 still means an empty file.
    if (record.length) line(out, "length", std::to_string(*record.length));
    for (const auto& [name, value] : record.digest_fields) {
        line(out, "digest", name + ": " + value);
    }
    line(out, "created", std::to_string(record.created));
    line(out, "touched", std::to_string(record.touched));
    if (!record.owner.empty()) line(out, "owner", record.owner);
    if (!record.token_mac.empty()) line(out, "token-hmac", record.token_mac);
    if (!record.legacy_token_sha256.empty()) line(out, "token-sha256", record.legacy_token_sha256);
    // The last line tells a whole record from one cut short.
    out += "end\n";
    return out;
}

LogText target_for_log(const UploadRecord& record) {
    const std::string_view target = record.target;
    // The folder is logged as our own text only where the target really begins with it; otherwise
    // the whole target is treated as request data.
    if (!target.starts_with(record.scan_folder)) return LogText("") + from_request(target);
    return LogText(record.scan_folder) + from_request(target.substr(record.scan_folder.size()));
}

std::optional<UploadRecord> record_from_text(std::string_view text) {
    UploadRecord record;
    bool has_target = false, has_part = false, has_offset = false, has_created = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        // Even the last line must end in a line break, so "end" without one counts as cut short.
        if (newline == std::string_view::npos) return std::nullopt;
        const std::string_view entry = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        if (entry == "end") {
            if (!text.empty() || !has_target || !has_part || !has_offset || !has_created) {
                return std::nullopt;
            }
            // Records written before the time of the last byte was kept.
            if (record.touched == 0) record.touched = record.created;
            return record;
        }
        const std::size_t space = entry.find(' ');
        // Only the first space separates, so values may contain spaces, and an empty value still
        // has the space before it.
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view name = entry.substr(0, space);
        auto value = unescaped(entry.substr(space + 1));
        if (!value) return std::nullopt;
        if (name == "target") {
            record.target = std::move(*value);
            has_target = true;
        } else if (name == "part") {
            record.part = std::move(*value);
            has_part = true;
        } else if (name == "scan-folder") {
            record.scan_folder = std::move(*value);
        } else if (name == "content-type") {
            record.content_type = std::move(*value);
        } else if (name == "offset") {
            auto offset = number<std::uint64_t>(*value);
            if (!offset) return std::nullopt;
            record.offset = *offset;
            has_offset = true;
        } else if (name == "length") {
            record.length = number<std::uint64_t>(*value);
            if (!record.length) return std::nullopt;
        } else if (name == "digest") {
            // Split at the first ": ", so the value may contain another. Each such line adds a
            // pair, while a repeated line of another name replaces the earlier value.
            const std::size_t colon = value->find(": ");
            if (colon == std::string::npos) return std::nullopt;
            record.digest_fields.emplace_back(value->substr(0, colon), value->substr(colon + 2));
        } else if (name == "created") {
            auto created = number<std::int64_t>(*value);
            if (!created) return std::nullopt;
            record.created = *created;
            has_created = true;
        } else if (name == "touched") {
            auto touched = number<std::int64_t>(*value);
            if (!touched) return std::nullopt;
            record.touched = *touched;
        } else if (name == "owner") {
            record.owner = std::move(*value);
        } else if (name == "token-hmac") {
            record.token_mac = std::move(*value);
        } else if (name == "token-sha256") {
            record.legacy_token_sha256 = std::move(*value);
        } else {
            return std::nullopt;
        }
    }
    // The text ran out before an "end" line, which includes empty text.
    return std::nullopt;
}

}  // namespace bookdrop
