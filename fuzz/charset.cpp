// The decoding of Kavita's reply bodies into UTF-8 text.
//
// Input: the Content-Type value, a line feed, then the body.
//
// Whatever the bytes and the label, the text is valid UTF-8. UTF-8 without a byte-order mark
// under a UTF-8 label (or none) stays as it is; a text behind any of the three byte-order marks
// comes back whatever the label says; a single-byte code page gives one character per byte.
#include "library/charset.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "config/dotenv_text.hpp"
#include "property.hpp"

using namespace bookdrop;
using fuzz::require;

namespace {

std::string utf16(std::u32string_view text, bool big_endian) {
    std::string out;
    auto unit = [&](char32_t value) {
        const char high = static_cast<char>(value >> 8);
        const char low = static_cast<char>(value & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    };
    for (const char32_t c : text) {
        if (c < 0x10000) {
            unit(c);
        } else {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

bool starts_with_mark(std::string_view bytes) {
    return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFE\xFF") ||
           bytes.starts_with("\xFF\xFE");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view content_type = input.substr(0, line_end);
    const std::string_view body =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    const std::string text = decode_body(body, content_type);
    const auto code_points = decode_utf8(text);
    require(code_points.has_value(), "a decoded body is valid UTF-8", input);

    if (!starts_with_mark(body) && is_valid_utf8(body)) {
        for (const std::string_view label : {"application/json", "application/json; charset=utf-8",
                                             "text/plain;charset=\"UTF8\""}) {
            require(decode_body(body, label) == body, "UTF-8 under a UTF-8 label stays as it is",
                    body);
        }
    }
    if (!starts_with_mark(body)) {
        const auto latin = decode_utf8(decode_body(body, "text/plain; charset=latin1"));
        require(latin && latin->size() == body.size(),
                "a single-byte code page gives one character per byte", body);
    }
    for (const auto& [mark, encoded] :
         {std::pair{"\xEF\xBB\xBF", text}, std::pair{"\xFE\xFF", utf16(*code_points, true)},
          std::pair{"\xFF\xFE", utf16(*code_points, false)}}) {
        require(decode_body(std::string(mark) + encoded, content_type) == text,
                "a text behind a byte-order mark comes back whatever the label", input);
    }
    return 0;
}
