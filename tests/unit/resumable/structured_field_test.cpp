/*
 * Runs the two structured field parsers over tables of values, where nullopt means the field was
 * refused.
 */
#include "resumable/structured_field.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace bookdrop {
namespace {

TEST(StructuredField, BooleansAreQuestionMarkOneOrZeroAndNothingElse) {
    struct Case {
        std::string_view field;
        std::optional<bool> value;
    };
    // Parameters after a semicolon are ignored and surrounding spaces skipped, but a leading tab,
    // a second list member or a further digit refuses the whole field.
    for (const Case& c : {Case{"?1", true}, Case{"?0", false}, Case{" ?1 ", true},
                          Case{"?1;origin=app", true}, Case{"?2", std::nullopt},
                          Case{"1", std::nullopt}, Case{"true", std::nullopt},
                          Case{"?", std::nullopt}, Case{"?1, ?0", std::nullopt},
                          Case{"?10", std::nullopt}, Case{"\t?1", std::nullopt},
                          Case{"", std::nullopt}}) {
        EXPECT_EQ(structured_boolean(c.field), c.value) << "'" << c.field << "'";
    }
}

TEST(StructuredField, IntegersAreNonNegativeWithAtMostFifteenDigits) {
    struct Case {
        std::string_view field;
        std::optional<std::uint64_t> value;
    };
    // 999999999999999 has fifteen digits and is the largest value taken; one more makes sixteen
    // digits and is refused. A sign, a fraction or a second number refuses the field, while
    // "12;unit=bytes" still gives 12.
    for (const Case& c : {Case{"0", 0}, Case{"25000000", 25000000}, Case{" 7 ", 7},
                          Case{"999999999999999", 999999999999999},
                          Case{"1000000000000000", std::nullopt}, Case{"-1", std::nullopt},
                          Case{"1.5", std::nullopt}, Case{"12;unit=bytes", 12},
                          Case{"12 13", std::nullopt}, Case{"0x10", std::nullopt},
                          Case{"", std::nullopt}}) {
        EXPECT_EQ(structured_non_negative_integer(c.field), c.value) << "'" << c.field << "'";
    }
}

}  // namespace
}  // namespace bookdrop
