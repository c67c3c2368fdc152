/*
 * Runs none_match_hits over a table of field values against one quoted tag and compares its
 * verdicts.
 */
#include "page/entity_tag.hpp"

#include <gtest/gtest.h>

namespace bookdrop::page {
namespace {

TEST(NoneMatchHits, ListsStarAndWeakForms) {
    const std::string_view etag = "\"0123abcd\"";
    struct Case {
        std::string_view field;
        bool hits;
    };
    // Weak tags match like strong ones, and a comma inside quotes does not split the list. A star
    // hits only when it stands alone, and the tag must match exactly, quotes and letter case
    // included.
    const Case cases[] = {
        {"\"0123abcd\"", true},
        {"W/\"0123abcd\"", true},
        {"*", true},
        {" * ", true},
        {"\"other\", \"0123abcd\"", true},
        {"\"other\",W/\"0123abcd\" ,\"more\"", true},
        {"\"a,b\", \"0123abcd\"", true},
        {"\t\"0123abcd\"\t", true},
        {"", false},
        {"\"0123abc\"", false},
        {"0123abcd", false},
        {"\"0123ABCD\"", false},
        {"\"other\"", false},
        {"\"0123abcd\"x", false},
        {"*, \"other\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field));
        EXPECT_EQ(none_match_hits(c.field, etag), c.hits);
    }
}

}  // namespace
}  // namespace bookdrop::page
