#include "library/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

namespace bookdrop {
namespace {

enum class Encoding { Utf8, Utf16Le, Utf16Be, Windows1252, XUserDefined, Replacement };

struct Label {
    std::string_view name;
    Encoding encoding;
};

constexpr Label labels[] = {
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"x-unicode20utf8", Encoding::Utf8},
    {"unicodefffe", Encoding::Utf16Be},
    {"utf-16be", Encoding::Utf16Be},
    {"csunicode", Encoding::Utf16Le},
    {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"ucs-2", Encoding::Utf16Le},
    {"unicode", Encoding::Utf16Le},
    {"unicodefeff", Encoding::Utf16Le},
    {"utf-16", Encoding::Utf16Le},
    {"utf-16le", Encoding::Utf16Le},
    {"ansi_x3.4-1968", Encoding::Windows1252},
    {"ascii", Encoding::Windows1252},
    {"cp1252", Encoding::Windows1252},
    {"cp819", Encoding::Windows1252},
    {"csisolatin1", Encoding::Windows1252},
    {"ibm819", Encoding::Windows1252},
    {"iso-8859-1", Encoding::Windows1252},
    {"iso-ir-100", Encoding::Windows1252},
    {"iso8859-1", Encoding::Windows1252},
    {"iso88591", Encoding::Windows1252},
    {"iso_8859-1", Encoding::Windows1252},
    {"iso_8859-1:1987", Encoding::Windows1252},
    {"l1", Encoding::Windows1252},
    {"latin1", Encoding::Windows1252},
    {"us-ascii", Encoding::Windows1252},
    {"windows-1252", Encoding::Windows1252},
    {"x-cp1252", Encoding::Windows1252},
    {"x-user-defined", Encoding::XUserDefined},
    {"csiso2022kr", Encoding::Replacement},
    {"hz-gb-2312", Encoding::Replacement},
    {"iso-2022-cn", Encoding::Replacement},
    {"iso-2022-cn-ext", Encoding::Replacement},
    {"iso-2022-kr", Encoding::Replacement},
    {"replacement", Encoding::Replacement},
};

// windows-1252 differs from ISO-8859-1 only in 0x80 to 0x9F; the five bytes it leaves undefined
// map to the C1 controls of the same number.
constexpr std::array<char32_t, 32> windows1252_high{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t replacement_character = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_ascii_whitespace(char c) { return is_http_whitespace(c) || c == '\f'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view text, bool (*space)(char)) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<Encoding> encoding_for_label(std::string_view label) {
    label = trim(label, is_ascii_whitespace);
    if (label.empty()) return std::nullopt;
    const auto found = std::find_if(std::begin(labels), std::end(labels), [&](const Label& known) {
        return std::equal(label.begin(), label.end(), known.name.begin(), known.name.end(),
                          [](char a, char b) { return ascii_lower(a) == b; });
    });
    if (found == std::end(labels)) return std::nullopt;
    return found->encoding;
}

// The first charset parameter, by the MIME type parameter rules: names are case-insensitive,
// values may be quoted strings with backslash escapes, and a later duplicate is ignored.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    const std::string_view essence = trim(content_type.substr(0, at), is_http_whitespace);
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size())
        return std::nullopt;
    while (at < content_type.size()) {
        ++at;  // the ";"
        while (at < content_type.size() && is_http_whitespace(content_type[at])) ++at;
        std::string name;
        while (at < content_type.size() && content_type[at] != ';' && content_type[at] != '=') {
            name += ascii_lower(content_type[at++]);
        }
        if (at >= content_type.size() || content_type[at] == ';') continue;
        ++at;  // the "="
        std::string value;
        if (at < content_type.size() && content_type[at] == '"') {
            ++at;
            while (at < content_type.size() && content_type[at] != '"') {
                if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
                value += content_type[at++];
            }
            at = content_type.find(';', at);
        } else {
            const std::size_t end = content_type.find(';', at);
            value = trim(content_type.substr(at, end - at), is_http_whitespace);
            at = end;
        }
        if (name == "charset" && !value.empty()) return value;
    }
    return std::nullopt;
}

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (byte <= 0x7F) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0xF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x7;
            } else {
                append_utf8(out, replacement_character);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The broken sequence ends before this byte, which starts afresh.
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, replacement_character);
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++seen == needed) {
            append_utf8(out, code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) append_utf8(out, replacement_character);
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char32_t> lead_surrogate;
    const std::size_t whole = bytes.size() - bytes.size() % 2;
    for (std::size_t i = 0; i < whole; i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        const char32_t unit = big_endian ? (first << 8) | second : (second << 8) | first;
        if (lead_surrogate) {
            const char32_t lead = *std::exchange(lead_surrogate, std::nullopt);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            append_utf8(out, replacement_character);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, replacement_character);
        } else {
            append_utf8(out, unit);
        }
    }
    if (lead_surrogate || whole != bytes.size()) append_utf8(out, replacement_character);
    return out;
}

std::string decode_single_byte(std::string_view bytes, Encoding encoding) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else if (encoding == Encoding::XUserDefined) {
            append_utf8(out, 0xF780 + byte - 0x80);
        } else if (byte < 0xA0) {
            append_utf8(out, windows1252_high[byte - 0x80]);
        } else {
            append_utf8(out, byte);
        }
    }
    return out;
}

std::string decode(std::string_view bytes, Encoding encoding) {
    switch (encoding) {
        case Encoding::Utf8:
            return decode_utf8(bytes);
        case Encoding::Utf16Le:
            return decode_utf16(bytes, false);
        case Encoding::Utf16Be:
            return decode_utf16(bytes, true);
        case Encoding::Windows1252:
        case Encoding::XUserDefined:
            return decode_single_byte(bytes, encoding);
        case Encoding::Replacement:
            return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
    }
    return {};
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    Encoding encoding = Encoding::Utf8;
    if (const auto charset = charset_parameter(content_type)) {
        encoding = encoding_for_label(*charset).value_or(Encoding::Utf8);
    }
    return decode(bytes, encoding);
}

}  // namespace bookdrop
