#include "journal/lossy_utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace bookdrop {
namespace {

using namespace std::string_literals;

TEST(LossyUtf8, ReplacesEachIllFormedPartWithOneReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"bookdrop", "bookdrop"},
        {"", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9A", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9A"},
        {"a\xFF" "b", "a" + r + "b"},
        {"cut\xE2\x82", "cut" + r},
        {"\xE2\x82x", r + "x"},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\x80\x80", r + r},
        {"nul\0ok"s, "nul\0ok"s},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(lossy_utf8(bytes), text) << bytes;
}

}  // namespace
}  // namespace bookdrop
