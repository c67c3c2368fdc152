#include "config/dotenv_line.hpp"

#include <gtest/gtest.h>

#include <map>
#include <variant>
#include <vector>

namespace bookdrop {
namespace {

struct Ignored {};
struct FailsAt {
    std::string text;
    std::size_t position;
};
using Expected = std::variant<Ignored, DotenvVariable, FailsAt>;

struct Case {
    std::string line;
    Expected expected;
};

// Stands in for the environment and the earlier lines of the file.
std::string known(const std::string& name) {
    static const std::map<std::string, std::string> values{
        {"A", "1"}, {"A_B", "ab"}, {"X", "x y"}, {"Aé", "accented"}};
    auto found = values.find(name);
    return found == values.end() ? "" : found->second;
}

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("line: " + c.line);
        auto parsed = parse_dotenv_line(c.line, known);
        if (const auto* fails = std::get_if<FailsAt>(&c.expected)) {
            ASSERT_FALSE(parsed) << "parsed as " << (*parsed ? (*parsed)->value : "nothing");
            EXPECT_EQ(parsed.error().text, fails->text);
            EXPECT_EQ(parsed.error().position, fails->position);
            EXPECT_FALSE(parsed.error().reason.empty());
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().reason << " at " << parsed.error().position;
        if (const auto* variable = std::get_if<DotenvVariable>(&c.expected)) {
            ASSERT_TRUE(*parsed);
            EXPECT_EQ((*parsed)->name, variable->name);
            EXPECT_EQ((*parsed)->value, variable->value);
        } else {
            EXPECT_FALSE(*parsed) << "parsed as " << (*parsed)->name << "=" << (*parsed)->value;
        }
    }
}

Expected sets(std::string name, std::string value) {
    return DotenvVariable{std::move(name), std::move(value)};
}

TEST(DotenvLine, BlankAndCommentLinesAreIgnored) {
    check({{"", Ignored{}},
           {"   \t", Ignored{}},
           {"# A=1", Ignored{}},
           {"   # indented", Ignored{}}});
}

TEST(DotenvLine, NamesWhitespaceAndExport) {
    check({{"A=1", sets("A", "1")},
           {"  A = 1  \t", sets("A", "1")},
           {"A=1\r", sets("A", "1")},
           {"_x.y_2=v", sets("_x.y_2", "v")},
           {"export A=1", sets("A", "1")},
           {"export\t A = 1", sets("A", "1")},
           {"export=1", sets("export", "1")},
           {"export =1", sets("export", "1")},
           {"exported=1", sets("exported", "1")},
           {"1A=x", FailsAt{"1A=x", 0}},
           {"=x", FailsAt{"=x", 0}},
           {"  9=1", FailsAt{"  9=1", 2}},
           {"A-B=1", FailsAt{"A-B=1", 1}},
           {"A B=1", FailsAt{"A B=1", 2}},
           {"A", FailsAt{"A", 1}},
           {"export", FailsAt{"export", 6}},
           {"export A", FailsAt{"export A", 8}},
           {"export A B=1", FailsAt{"export A B=1", 9}}});
}

TEST(DotenvLine, UnquotedValuesAndComments) {
    check({{"A=", sets("A", "")},
           {"A=  ", sets("A", "")},
           {"A=#x", sets("A", "")},
           {"A= # note", sets("A", "")},
           {"A=x#y", sets("A", "x#y")},
           {"A=1 # note", sets("A", "1")},
           {"A=1\t \t#note", sets("A", "1")},
           {"A=1 2", FailsAt{"1 2", 2}},
           {"A=  x y", FailsAt{"x y", 2}},
           {"A=1 #ok 'unclosed", sets("A", "1")},
           {"A=é ü", FailsAt{"é ü", 2}},
           {std::string("A=a\0b", 5), FailsAt{std::string("a\0b", 3), 1}}});
}

TEST(DotenvLine, QuotedAndLiteralSections) {
    check({{"A='1 2'", sets("A", "1 2")},
           {"A=\"1 2\"", sets("A", "1 2")},
           {"A=a'b c'\"d e\"f", sets("A", "ab cd ef")},
           {"A='#not a comment'", sets("A", "#not a comment")},
           {"A='\\n $A ${A}'", sets("A", "\\n $A ${A}")},
           {"A=\"it's\"", sets("A", "it's")},
           {"A='say \"hi\"'", sets("A", "say \"hi\"")},
           {"A='' # empty", sets("A", "")},
           {"A='abc", FailsAt{"'abc", 4}},
           {"A=\"abc", FailsAt{"\"abc", 4}},
           {"A=\"abc\\\"", FailsAt{"\"abc\\\"", 6}},
           {"A='a' b", FailsAt{"'a' b", 4}}});
}

TEST(DotenvLine, Escapes) {
    check({{"A=a\\ b", sets("A", "a b")},
           {"A=\\\\\\'\\\"\\$", sets("A", "\\'\"$")},
           {"A=a\\nb", sets("A", "a\nb")},
           {"A=\"a\\nb \\\"q\\\" \\$A\"", sets("A", "a\nb \"q\" $A")},
           {"A=\\q", FailsAt{"\\q", 1}},
           {"A=\"ab\\t\"", FailsAt{"\"ab\\t\"", 4}},
           {"A=abc\\", sets("A", "abc")}});
}

TEST(DotenvLine, Substitution) {
    check({{"B=${A}x", sets("B", "1x")},
           {"B=$A", sets("B", "1")},
           {"C=$A_B", sets("C", "1_B")},
           {"C=${A_B}", sets("C", "ab")},
           {"D=\"${A}\"", sets("D", "1")},
           {"D=\"$A\"", sets("D", "1")},
           {"D=\"<$A>\"", sets("D", "<1>")},
           {"E=$A$A", sets("E", "11")},
           {"E=$A}", sets("E", "1}")},
           {"E=$A{x}", sets("E", "1{x}")},
           {"E=$MISSING.", sets("E", ".")},
           {"E=${MISSING}", sets("E", "")},
           {"E=a$", sets("E", "a")},
           {"E=$-x", sets("E", "-x")},
           {"E=${}", sets("E", "")},
           {"E=$Aé", sets("E", "accented")},
           {"E=$A # note", sets("E", "1")},
           {"F=${X}", sets("F", "x y")},
           {"F=\\$A", sets("F", "$A")},
           {"G=${A", FailsAt{"${A", 3}},
           {"G=\"${A\"", FailsAt{"\"${A\"", 5}}});
}

}  // namespace
}  // namespace bookdrop
