#include "config/setting.hpp"

#include <gtest/gtest.h>

#include "first_lookup_environment.hpp"
#include "scoped_env.hpp"

namespace bookdrop {
namespace {

using test::ScopedEnv;

std::string reason(const SettingResult& result) {
    return result ? "value '" + *result + "'" : result.error().reason;
}

TEST(SettingLookup, FirstLookupLoadedTheWorkingDirectorysDotenv) {
    auto value = lookup_setting(test::first_lookup_variable);
    ASSERT_TRUE(value) << reason(value);
    EXPECT_EQ(*value, test::first_lookup_value);
}

TEST(SettingLookup, ValueOrReason) {
    struct Case {
        std::optional<std::string> raw;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/library", "value '/srv/library'"},
        {"", "value ''"},
        {"b\xC3\xBC" "cher", "value 'b\xC3\xBC" "cher'"},
        {std::nullopt, "environment variable not found"},
        {"abc\xFF", "environment variable was not valid unicode: \"abc\\xFF\""},
        {"\"q\"\\ \t\n\x7F\xC3", "environment variable was not valid unicode: "
                                 "\"\\\"q\\\"\\\\ \\t\\n\\u{7f}\\xC3\""},
        {"\xE2\x82" "A\xE2\x82\xAC", "environment variable was not valid unicode: "
                                     "\"\\xE2\\x82A\xE2\x82\xAC\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv variable("BOOKDROP_T_SETTING", c.raw);
        EXPECT_EQ(reason(lookup_setting("BOOKDROP_T_SETTING")), c.expected);
    }
}

}  // namespace
}  // namespace bookdrop
