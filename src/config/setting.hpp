// The one way every setting is read: the process environment, after the .env file has been
// applied (once more on first use, ignoring any failure and never overriding what is set).
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace bookdrop {

// Why a setting has no value: "environment variable not found", or "environment variable was not
// valid unicode: " and the raw value quoted and escaped.
struct SettingMissing {
    static constexpr std::string_view not_found = "environment variable not found";

    SettingMissing() = default;
    explicit SettingMissing(std::string text) : reason(std::move(text)) {}

    // Not in the environment at all, as opposed to set to something unreadable.
    bool unset() const { return reason == not_found; }

    std::string reason;
};

using SettingResult = boost::system::result<std::string, SettingMissing>;

SettingResult lookup_setting(std::string_view name);

}  // namespace bookdrop
