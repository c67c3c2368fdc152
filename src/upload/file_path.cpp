#include "upload/file_path.hpp"

#include <cstdio>
#include <string_view>

namespace bookdrop {
namespace {

void append_quoted(std::string& out, std::string_view value) {
    out += '"';
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u{%x}", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += "    ";
    out += name;
    out += ": ";
    append_quoted(out, value);
    out += ",\n";
}

}  // namespace

std::string to_text(const FilePath& file_path) {
    std::string out = "FilePath {\n";
    append_field(out, "format", file_path.format);
    append_field(out, "series", file_path.series);
    append_field(out, "volume", file_path.volume);
    append_field(out, "extension", file_path.extension);
    out += "}";
    return out;
}

std::string target_path(const FilePath& file_path) {
    return file_path.format + "/" + file_path.series + "/" + file_path.volume + "/" +
           file_path.volume + "." + file_path.extension;
}

LogText target_path_for_log(const FilePath& file_path) {
    return LogText(file_path.format) + "/" + from_request(file_path.series) + "/" +
           from_request(file_path.volume) + "/" + from_request(file_path.volume) + "." +
           file_path.extension;
}

}  // namespace bookdrop
