#include "upload/valid_utf8.hpp"

#include <gtest/gtest.h>

namespace bookdrop {
namespace {

TEST(ValidUtf8, AcceptsEveryLengthAtItsBounds) {
    for (std::string_view text : {"", "plain ascii", "\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80",
                                  "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
                                  "\xf4\x8f\xbf\xbf", "Vol \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x96"}) {
        EXPECT_TRUE(valid_utf8(text)) << text;
    }
}

TEST(ValidUtf8, RejectsMalformedSequences) {
    for (std::string_view text : {
             "\x80",              // continuation without a lead
             "\xc0\xaf",          // overlong "/"
             "\xc1\xbf",          // overlong
             "\xe0\x9f\xbf",      // overlong three bytes
             "\xed\xa0\x80",      // surrogate
             "\xf0\x8f\xbf\xbf",  // overlong four bytes
             "\xf4\x90\x80\x80",  // past U+10FFFF
             "\xf5\x80\x80\x80",  // no such lead
             "\xff",              //
             "\xe2\x82",          // cut short
             "a\xc3",             // cut short at the end
             "\xc3(",             // bad continuation
             "\xe2\x28\xa1",      // bad continuation in the middle
         }) {
        EXPECT_FALSE(valid_utf8(text)) << testing::PrintToString(std::string(text));
    }
}

}  // namespace
}  // namespace bookdrop
