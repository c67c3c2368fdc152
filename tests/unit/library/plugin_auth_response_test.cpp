#include "library/plugin_auth_response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bookdrop {
namespace {

// A well-formed reply with the members in declared order; cases splice into it.
std::string reply(const std::string& preferences = "{}", const std::string& age = "0",
                  const std::string& tail = "") {
    return R"({"username":"u","token":"tok","refreshToken":"r","apiKey":"k","preferences":)" +
           preferences + R"(,"ageRestriction":)" + age + R"(,"kavitaVersion":"0.8")" + tail + "}";
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the token, or the failure description
    bool ok;
};

class ReadPluginAuthResponse : public testing::TestWithParam<Case> {};

TEST_P(ReadPluginAuthResponse, GivesTokenOrExactFailure) {
    const Case& c = GetParam();
    const auto result = read_plugin_auth_response(c.text);
    if (c.ok) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->token, c.expected);
    } else {
        ASSERT_FALSE(result) << "read token " << result->token;
        EXPECT_EQ(result.error(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadPluginAuthResponse,
    testing::Values(
        Case{"Plain", reply(), "tok", true},
        Case{"ExtraMembersIgnored", reply("{}", "0", R"(,"extra":[1,{"a":null}],"x":"y")"), "tok",
             true},
        Case{
            "AnyOrder",
            R"({"kavitaVersion":"v","ageRestriction":{},"preferences":null,"apiKey":"k","refreshToken":"r","token":"t2","username":"u"})",
            "t2", true},
        Case{"NullPreferencesEmptyAgeRestriction", reply("null", "{}"), "tok", true},
        Case{"AnyValueNestedDeeply", reply(R"({"a":[{"b":[1,2.5,true,"s"]}]})"), "tok", true},
        Case{
            "EscapedNameAndValue",
            R"({"username":"u","\u0074oken":"a\"\\\u00e9\ud83d\ude00","refreshToken":"r","apiKey":"k","preferences":0,"ageRestriction":0,"kavitaVersion":"v"})",
            "a\"\\\xC3\xA9\xF0\x9F\x98\x80", true},
        Case{"SurroundingWhitespace", " \t\r\n" + reply() + "\r\n  \n", "tok", true},
        Case{"SevenElementArray", R"(["u","t7","r","k",null,{},"v"])", "t7", true},
        Case{"NestingAt127Levels", reply(nested(126)), "tok", true},
        Case{"TokenNull", R"({"username":"u","token":null})",
             "invalid type: null, expected a string at line 1 column 28", false},
        Case{"TokenNumber", R"({"token":15,"username":"u"})",
             "invalid type: integer `15`, expected a string at line 1 column 12", false},
        Case{"TokenObject", R"({"token":{"a":1}})",
             "invalid type: map, expected a string at line 1 column 10", false},
        Case{"UsernameFloat", R"({"username":1.5})",
             "invalid type: floating point `1.5`, expected a string at line 1 column 16", false},
        Case{
            "MissingKavitaVersion",
            R"({"username":"u","token":"t","refreshToken":"r","apiKey":"k","preferences":0,"ageRestriction":0})",
            "missing field `kavitaVersion` at line 1 column 95", false},
        Case{
            "CapitalTokenIsAnotherName",
            R"({"username":"u","Token":"t","refreshToken":"r","apiKey":"k","preferences":0,"ageRestriction":0,"kavitaVersion":"v"})",
            "missing field `token` at line 1 column 115", false},
        Case{"FirstAbsentInDeclaredOrder", R"({"apiKey":"k"})",
             "missing field `username` at line 1 column 14", false},
        Case{"DuplicateTokenEvenIfEqual", R"({"username":"u","token":"t","token":"t"})",
             "duplicate field `token` at line 1 column 35", false},
        Case{"SixElementArray", R"(["u","t","r","k",null,{}])",
             "invalid length 6, expected struct PluginAuthResponse with 7 elements at line 1 "
             "column 25",
             false},
        Case{"EightElementArray", R"(["u","t","r","k",null,{},"v",[1]])",
             "invalid length 8, expected struct PluginAuthResponse with 7 elements at line 1 "
             "column 33",
             false},
        Case{"ArrayElementWrongType", R"(["u",true])",
             "invalid type: boolean `true`, expected a string at line 1 column 9", false},
        Case{"TrailingCharacters", reply() + " x", "trailing characters at line 1 column 122",
             false},
        Case{"SecondValue", reply() + "{}", "trailing characters at line 1 column 121", false},
        Case{"RootString", R"("tok")",
             "invalid type: string \"tok\", expected struct PluginAuthResponse at line 1 column 5",
             false},
        Case{"RootNumber", "42",
             "invalid type: integer `42`, expected struct PluginAuthResponse at line 1 column 2",
             false},
        Case{"NestingBeyond127Levels", reply(nested(127)),
             "recursion limit exceeded at line 1 column 203", false},
        Case{"MalformedUnknownMember", "{\n\"extra\": [1,,2]}", "syntax error at line 2 column 13",
             false},
        Case{"ErrorOnLaterLine", "{\n  \"username\": \"u\",\n  \"token\": false\n}",
             "invalid type: boolean `false`, expected a string at line 3 column 16", false},
        Case{"Truncated", R"({"username":"u")", "unexpected end of input at line 1 column 15",
             false},
        Case{"Empty", "", "unexpected end of input at line 1 column 0", false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ReadPluginAuthResponse, KeepsEveryField) {
    const auto result = read_plugin_auth_response(reply(R"({"theme":"dark"})", "[1]"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->username, "u");
    EXPECT_EQ(result->refreshToken, "r");
    EXPECT_EQ(result->apiKey, "k");
    EXPECT_EQ(result->preferences.at("theme").as_string(), "dark");
    EXPECT_EQ(result->ageRestriction.at(0).as_int64(), 1);
    EXPECT_EQ(result->kavitaVersion, "0.8");
}

}  // namespace
}  // namespace bookdrop
