#include "http/server_limits.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "config/setting.hpp"
#include "config/startup_error.hpp"

namespace bookdrop::http {

namespace {

// A day: anything longer is a typo rather than a limit.
constexpr unsigned long longest_seconds = 24 * 60 * 60;

// Unset or empty leaves `fallback`.
ServerLimits::Duration seconds_setting(std::string_view name, ServerLimits::Duration fallback) {
    const SettingResult value = lookup_setting(name);
    if (!value || value->empty()) return fallback;
    unsigned long seconds = 0;
    const char* end = value->data() + value->size();
    const auto [stop, failed] = std::from_chars(value->data(), end, seconds);
    if (failed != std::errc{} || stop != end || seconds == 0 || seconds > longest_seconds) {
        throw StartupError(std::string(name) + " must be a whole number of seconds from 1 to " +
                           std::to_string(longest_seconds) + ", not \"" + *value + "\"");
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

ServerLimits server_limits_from_settings() {
    ServerLimits limits;
    limits.body_start = seconds_setting("BODY_START_TIMEOUT", limits.body_start);
    limits.body_idle = seconds_setting("BODY_IDLE_TIMEOUT", limits.body_idle);
    limits.send = seconds_setting("SEND_TIMEOUT", limits.send);
    return limits;
}

}  // namespace bookdrop::http
