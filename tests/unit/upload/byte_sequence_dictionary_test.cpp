// The digest fields' dictionary syntax, case by case: what parses to which members, and what is
// refused.
#include "upload/byte_sequence_dictionary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace bookdrop {
namespace {

using Members = std::vector<ByteSequenceMember>;

struct Case {
    const char* name;
    const char* field;
    // None: the field is refused.
    std::optional<Members> members;
};

// The values are base64: aGk= is "hi" and aGVsbG8= is "hello". Accepted fields come first, refused
// ones after the blank line. Parameters never reach the result, yet they are still parsed: a
// malformed one refuses the whole field, as the last cases show. In the repeated-key case a, b, a
// gives two members, with a still first but holding the later "hello".
const Case cases[] = {
    {"one member", "sha-256=:aGVsbG8=:", Members{{"sha-256", "hello"}}},
    {"empty field", "", Members{}},
    {"empty byte sequence", "a=::", Members{{"a", ""}}},
    {"several members keep their order",
     "sha-512=:aGk=:, sha-256=:aGVsbG8=:", Members{{"sha-512", "hi"}, {"sha-256", "hello"}}},
    {"no space after the comma", "a=:aGk=:,b=:aGk=:", Members{{"a", "hi"}, {"b", "hi"}}},
    {"tabs and spaces around the comma",
     "a=:aGk=: \t,\t b=:aGk=:", Members{{"a", "hi"}, {"b", "hi"}}},
    {"leading and trailing spaces", "  a=:aGk=:  ", Members{{"a", "hi"}}},
    {"a repeated key takes the last value in the first place",
     "a=:aGk=:, b=:aGVsbG8=:, a=:aGVsbG8=:", Members{{"a", "hello"}, {"b", "hello"}}},
    {"parameters of every kind are dropped",
     "a=:aGk=:;n=-12;d=1.5;s=\"x \\\"y\\\"\";t=foo/bar:baz;b=?0;bare;y=:aGk=:",
     Members{{"a", "hi"}}},
    {"missing padding is accepted", "a=:aGVsbG8:", Members{{"a", "hello"}}},
    {"keys may hold digits, _ - . *", "*a1_-.*=:aGk=:", Members{{"*a1_-.*", "hi"}}},

    {"leading tab", "\ta=:aGk=:", std::nullopt},
    {"trailing comma", "a=:aGk=:,", std::nullopt},
    {"empty member", "a=:aGk=:,,b=:aGk=:", std::nullopt},
    {"upper-case key", "SHA-256=:aGk=:", std::nullopt},
    {"key starting with a digit", "1a=:aGk=:", std::nullopt},
    {"bare key (boolean true)", "sha-256", std::nullopt},
    {"token value", "sha-256=abc", std::nullopt},
    {"string value", "sha-256=\"aGk=\"", std::nullopt},
    {"integer value", "sha-256=12", std::nullopt},
    {"inner list", "sha-256=(:aGk=:)", std::nullopt},
    {"unclosed byte sequence", "sha-256=:aGk=", std::nullopt},
    {"outside the base64 alphabet", "sha-256=:aG-k:", std::nullopt},
    {"white space inside a byte sequence", "sha-256=:aG k=:", std::nullopt},
    {"padding in the middle", "sha-256=:aG=k:", std::nullopt},
    {"too much padding", "sha-256=:aGk===:", std::nullopt},
    {"a lone base64 digit", "sha-256=:a:", std::nullopt},
    {"two members without a comma", "a=:aGk=: b=:aGk=:", std::nullopt},
    {"space before the =", "a =:aGk=:", std::nullopt},
    {"malformed parameter", "a=:aGk=:;=1", std::nullopt},
    {"integer parameter of 16 digits", "a=:aGk=:;n=1234567890123456", std::nullopt},
    {"decimal parameter with 4 fraction digits", "a=:aGk=:;n=1.2345", std::nullopt},
    {"unterminated string parameter", "a=:aGk=:;s=\"x", std::nullopt},
    {"boolean parameter other than ?0 or ?1", "a=:aGk=:;b=?2", std::nullopt},
};

TEST(ByteSequenceDictionary, ParsesOrRefusesEachCase) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No field in the table has more than three members, so the limit of 16 is never the
        // reason for a refusal here.
        const auto parsed = parse_byte_sequence_dictionary(c.field, 16);
        // A refusal differs from an empty result: the empty field expects an engaged optional
        // holding no members, and so goes on to the comparison below.
        if (!c.members) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        // This has to be an ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, *c.members);
    }
}

// A wrong value type is reported by the member's key, while a break in the syntax is reported by
// its position.
TEST(ByteSequenceDictionary, ErrorNamesTheMemberOrThePosition) {
    EXPECT_EQ(parse_byte_sequence_dictionary("sha-256=12", 16).error(),
              "member 'sha-256' is not a byte sequence");
    // Positions count from 1. The field is nine characters long and ends in a comma, so character
    // 10 is the place just past the end where the next key was due.
    EXPECT_EQ(parse_byte_sequence_dictionary("a=:aGk=:,", 16).error(),
              "not a structured-field dictionary (at character 10)");
}

// Builds a field of count members, each with the value "hi": k0, k1, k2 and so on when distinct,
// otherwise the key k every time.
std::string members(std::size_t count, bool distinct) {
    std::string field;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) field += ", ";
        field += (distinct ? "k" + std::to_string(i) : std::string("k")) + "=:aGk=:";
    }
    return field;
}

TEST(ByteSequenceDictionary, MoreMembersThanAllowedAreRefusedRepeatedOnesCounted) {
    EXPECT_EQ(parse_byte_sequence_dictionary(members(16, true), 16)->size(), 16u);
    // Sixteen repeats are within the limit and collapse into one member, because a later value
    // replaces the earlier one.
    EXPECT_EQ(parse_byte_sequence_dictionary(members(16, false), 16)->size(), 1u);
    for (const bool distinct : {true, false}) {
        // 17 is the first count over the limit. The repeated fields would collapse to a single
        // member, so they are refused only if the limit counts members as they are read and not
        // the size of the result.
        for (const std::size_t count : {17u, 413u, 7000u}) {
            EXPECT_EQ(parse_byte_sequence_dictionary(members(count, distinct), 16).error(),
                      "more than 16 members")
                << count << (distinct ? " distinct" : " repeated");
        }
    }
}

}  // namespace
}  // namespace bookdrop
