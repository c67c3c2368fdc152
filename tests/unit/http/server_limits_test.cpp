// The three limits a setting can change: whole seconds, anything else stops start-up.
#include "http/server_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "config/scoped_env.hpp"
#include "config/startup_error.hpp"

namespace {

using bookdrop::http::server_limits_from_settings;
using bookdrop::http::ServerLimits;
using namespace std::chrono_literals;

TEST(ServerLimitsFromSettings, WholeSecondsOrTheDefault) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::chrono::seconds> limit;  // none: start-up stops
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"2", 2s},
        {"86400", 86400s},
        {"0", std::nullopt},
        {"86401", std::nullopt},
        {"1.5", std::nullopt},
        {"-3", std::nullopt},
        {" 5", std::nullopt},
        {"5s", std::nullopt},
    };
    const ServerLimits defaults;
    using Limit = ServerLimits::Duration ServerLimits::*;
    const std::pair<const char*, Limit> settings[] = {
        {"BODY_START_TIMEOUT", &ServerLimits::body_start},
        {"BODY_IDLE_TIMEOUT", &ServerLimits::body_idle},
        {"SEND_TIMEOUT", &ServerLimits::send},
    };
    for (const auto& [name, member] : settings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + "=" + c.value.value_or("(unset)"));
            bookdrop::test::ScopedEnv variable(name, c.value);
            const bool is_default = !c.value || c.value->empty();
            if (!is_default && !c.limit) {
                EXPECT_THROW(server_limits_from_settings(), bookdrop::StartupError);
                continue;
            }
            const ServerLimits limits = server_limits_from_settings();
            for (const auto& [other_name, other] : settings) {
                const bool set = other == member && !is_default;
                EXPECT_EQ(limits.*other, set ? ServerLimits::Duration(*c.limit) : defaults.*other)
                    << other_name;
            }
        }
    }
    EXPECT_EQ(defaults.body_start, 60s);
    EXPECT_EQ(defaults.body_idle, 10min);
    EXPECT_EQ(defaults.send, 60s);
    EXPECT_EQ(defaults.head, 60s);
}

}  // namespace
