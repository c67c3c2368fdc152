#include "library/library_scan_body.hpp"

#include <string_view>

namespace bookdrop {
namespace {

// Only the quotation mark, the reverse solidus and the control characters are escaped; "/",
// DEL and letters beyond ASCII go out as they are.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[static_cast<unsigned char>(c) >> 4];
                    out += hex[static_cast<unsigned char>(c) & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string write_library_scan_body(const LibraryScanBody& body) {
    std::string out = "{";
    append_json_string(out, "folderPath");
    out += ':';
    append_json_string(out, body.folderPath);
    out += ',';
    append_json_string(out, "apiKey");
    out += ':';
    append_json_string(out, body.apiKey);
    out += '}';
    return out;
}

}  // namespace bookdrop
