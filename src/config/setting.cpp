#include "config/setting.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/dotenv.hpp"
#include "config/dotenv_text.hpp"

namespace bookdrop {
namespace {

std::string escaped(char32_t c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
    }
    char text[16];
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        std::snprintf(text, sizeof text, "\\u{%x}", static_cast<unsigned>(c));
        return text;
    }
    std::string out;
    append_utf8(out, c);
    return out;
}

// The raw value between double quotes, readable whatever it holds: characters as they are
// (quotes, backslashes and control characters escaped), every byte outside UTF-8 as \xHH.
std::string quoted_raw(std::string_view raw) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < raw.size();) {
        if (auto c = next_code_point(raw, pos)) {
            out += escaped(*c);
            continue;
        }
        char text[8];
        std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned char>(raw[pos++]));
        out += text;
    }
    return out + "\"";
}

}  // namespace

SettingResult lookup_setting(std::string_view name) {
    // Whoever reads the first setting finds the .env settings in place. Start-up reports a failure
    // of its own load, so this one stays quiet, and it never overrides what is set.
    static std::once_flag dotenv_loaded;
    std::call_once(dotenv_loaded, [] { (void)load_dotenv(); });

    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return SettingMissing(std::string(SettingMissing::not_found));
    std::string_view raw(value);
    if (!is_valid_utf8(raw)) {
        return SettingMissing("environment variable was not valid unicode: " + quoted_raw(raw));
    }
    return SettingResult(boost::system::in_place_value, std::string(raw));
}

}  // namespace bookdrop
