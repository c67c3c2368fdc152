#include "library/charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bookdrop {
namespace {

using namespace std::string_literals;

const std::string replacement = "\xEF\xBF\xBD";

struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    std::string text;
};

class DecodeBody : public testing::TestWithParam<Case> {};

TEST_P(DecodeBody, FollowsBomThenCharsetThenUtf8) {
    const Case& c = GetParam();
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, DecodeBody,
    testing::Values(
        Case{"NoContentTypeIsUtf8", "h\xC3\xA9", "", "h\xC3\xA9"},
        Case{"NoCharsetIsUtf8", "h\xC3\xA9", "application/json", "h\xC3\xA9"},
        Case{"Latin1LabelIsWindows1252", "\xE9\x80", "application/json; charset=latin1",
             "\xC3\xA9\xE2\x82\xAC"},
        Case{"LabelsIgnoreCaseAndSpace", "\x80", "text/plain;charset=\" ISO-8859-1 \"",
             "\xE2\x82\xAC"},
        Case{"AsciiLabelToo", "\x9F", "application/json; charset=us-ascii", "\xC5\xB8"},
        Case{"UndefinedWindows1252BytesAreC1", "\x81", "application/json; charset=windows-1252",
             "\xC2\x81"},
        Case{"QuotedWithEscape", "\xE9", "application/json; Charset=\"lat\\in1\"", "\xC3\xA9"},
        Case{"FirstCharsetWins", "\xE9", "application/json; a=b; charset=latin1; charset=utf-8",
             "\xC3\xA9"},
        Case{"UnknownLabelIsUtf8", "\xE9", "application/json; charset=klingon", replacement},
        Case{"UnsupportedLabelIsUtf8", "a\xE9", "application/json; charset=shift_jis",
             "a" + replacement},
        Case{"NotAMimeTypeHasNoCharset", "\xE9", "charset=latin1", replacement},
        Case{"Utf16Label", "{\0}\0"s, "application/json; charset=utf-16", "{}"},
        Case{"Utf16Be", "\0{\0\xE9"s, "application/json; charset=utf-16be", "{\xC3\xA9"},
        Case{"Utf16SurrogatePair", "\x3D\xD8\x00\xDE"s, "text/plain; charset=utf-16le",
             "\xF0\x9F\x98\x80"},
        Case{"Utf16LoneSurrogates",
             "\x00\xD8"
             "a\0"
             "\x00\xDC"s,
             "text/plain; charset=utf-16le", replacement + "a" + replacement},
        Case{"Utf16OddByte", "a\0b"s, "text/plain; charset=utf-16le", "a" + replacement},
        Case{"Utf8BomWinsAndIsDropped", "\xEF\xBB\xBF{\xC3\xA9}",
             "application/json; charset=latin1", "{\xC3\xA9}"},
        Case{"Utf16LeBom", "\xFF\xFE{\0}\0"s, "application/json", "{}"},
        Case{"Utf16BeBomOverUtf8Label", "\xFE\xFF\0{"s, "application/json; charset=utf-8", "{"},
        Case{"BomOnlyOnce", "\xEF\xBB\xBF\xEF\xBB\xBF", "", "\xEF\xBB\xBF"},
        Case{"Utf8Truncated", "a\xF0\x9F\x98", "", "a" + replacement},
        Case{"Utf8Overlong", "\xC0\x80", "", replacement + replacement},
        Case{"Utf8Surrogate", "\xED\xA0\x80", "", replacement + replacement + replacement},
        Case{"Utf8BrokenThenAscii", "\xE2\x82x", "", replacement + "x"},
        Case{"XUserDefined", "a\x80", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80"},
        Case{"ReplacementEncoding", "{}", "text/plain; charset=iso-2022-kr", replacement},
        Case{"ReplacementEncodingEmpty", "", "text/plain; charset=iso-2022-kr", ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bookdrop
