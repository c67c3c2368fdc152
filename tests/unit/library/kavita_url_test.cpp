#include "library/kavita_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bookdrop {
namespace {

struct Parse {
    const char* input;
    const char* href;  // or the failure reason
    bool ok;
};

class ParseHttpUrl : public testing::TestWithParam<Parse> {};

TEST_P(ParseHttpUrl, SerializesOrRefuses) {
    const Parse& c = GetParam();
    const auto url = parse_http_url(c.input);
    if (c.ok) {
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.href);
    } else {
        ASSERT_FALSE(url) << url->href();
        EXPECT_EQ(url.error(), c.href);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseHttpUrl,
    testing::Values(
        Parse{"http://127.0.0.1:5000/api/x?apiKey=a&b=c",
              "http://127.0.0.1:5000/api/x?apiKey=a&b=c", true},
        Parse{"HTTP://Kavita.LAN:80/A", "http://kavita.lan/A", true},
        Parse{"https://h:443", "https://h/", true}, Parse{"http://h:0080/", "http://h/", true},
        Parse{"http://h:/x", "http://h/x", true}, Parse{"http://h//api", "http://h//api", true},
        Parse{"http://h/a/./b/../c/.", "http://h/a/c/", true},
        Parse{"http://h/a/%2e%2E/c", "http://h/c", true}, Parse{"http://h/..", "http://h/", true},
        Parse{"http://h\\a\\b", "http://h/a/b", true}, Parse{"http:h/x", "http://h/x", true},
        Parse{"http:\\\\\\h", "http://h/", true}, Parse{" \x01http://h/x \n", "http://h/x", true},
        Parse{"http://h/\tx\r\ny", "http://h/xy", true},
        Parse{"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", true},
        Parse{"http://h/\"<>`{}%?'\"<>`{}", "http://h/%22%3C%3E%60%7B%7D%?%27%22%3C%3E`{}", true},
        Parse{"http://h/#\"`'", "http://h/#%22%60'", true},
        Parse{"http://h/a^|b?^|", "http://h/a%5E|b?^|", true},
        Parse{"http://h/\xC3\xA9?\xC3\xA9", "http://h/%C3%A9?%C3%A9", true},
        Parse{"http://h?a#b#c", "http://h/?a#b#c", true},
        Parse{"http://0x7f.1/", "http://127.0.0.1/", true},
        Parse{"http://2130706433/", "http://127.0.0.1/", true},
        Parse{"http://0177.0.0.1./", "http://127.0.0.1/", true},
        Parse{"http://256.0.0.1/", "invalid IPv4 address", false},
        Parse{"http://1.2.3.4.5/", "invalid IPv4 address", false},
        Parse{"http://foo.1/", "invalid IPv4 address", false},
        Parse{"http://1.2.3.09/", "invalid IPv4 address", false},
        Parse{"http://[::1]:8080/", "http://[::1]:8080/", true},
        Parse{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", true},
        Parse{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", true},
        Parse{"http://[1:0:2:0:0:3:0:0]/", "http://[1:0:2::3:0:0]/", true},
        Parse{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", true},
        Parse{"http://[1::2::3]/", "invalid IPv6 address", false},
        Parse{"http://[::1/", "invalid IPv6 address", false},
        Parse{"http://[::1.2.3]/", "invalid IPv6 address", false},
        Parse{"http://user:pa@ss@h/", "http://user:pa%40ss@h/", true},
        Parse{"http://us er:p:w@h/", "http://us%20er:p%3Aw@h/", true},
        Parse{"http://ex%41mple.com/", "http://example.com/", true},
        Parse{"http://h:65536/", "invalid port number", false},
        Parse{"http://h:12a/", "invalid port number", false},
        Parse{"http:///", "empty host", false}, Parse{"http://u@/", "empty host", false},
        Parse{"http://exa mple.com/", "invalid host name character", false},
        Parse{"http://ex%25ample/", "invalid host name character", false},
        Parse{"http://b\xC3\xBC"
              "cher.de/",
              "international host names must be written in their xn-- form", false},
        Parse{"ftp://h/", "URL scheme is not supported", false},
        Parse{"kavita:5000", "URL scheme is not supported", false},
        Parse{"/api", "relative URL without a base", false},
        Parse{"", "relative URL without a base", false}));

TEST(KavitaUrl, ComposesByPlainConcatenation) {
    struct Compose {
        const char* base;
        const char* key;
        const char* authentication;
        const char* scan;
    };
    const Compose cases[] = {
        {"http://127.0.0.1:5000", "abc",
         "http://127.0.0.1:5000/api/Plugin/authenticate?apiKey=abc&pluginName=zub-api",
         "http://127.0.0.1:5000/api/Library/scan-folder"},
        {"http://127.0.0.1:5000/", "abc",
         "http://127.0.0.1:5000//api/Plugin/authenticate?apiKey=abc&pluginName=zub-api",
         "http://127.0.0.1:5000//api/Library/scan-folder"},
        {"https://kavita.lan/kavita", "abc",
         "https://kavita.lan/kavita/api/Plugin/authenticate?apiKey=abc&pluginName=zub-api",
         "https://kavita.lan/kavita/api/Library/scan-folder"},
        {"http://h", "a b", "http://h/api/Plugin/authenticate?apiKey=a%20b&pluginName=zub-api",
         "http://h/api/Library/scan-folder"},
        {"http://h", "a&b=c+d'",
         "http://h/api/Plugin/authenticate?apiKey=a&b=c+d%27&pluginName=zub-api",
         "http://h/api/Library/scan-folder"},
        {"http://h", "a#b", "http://h/api/Plugin/authenticate?apiKey=a#b&pluginName=zub-api",
         "http://h/api/Library/scan-folder"},
    };
    for (const auto& c : cases) {
        const auto authentication = authentication_url(c.base, c.key);
        ASSERT_TRUE(authentication) << c.base << " " << authentication.error();
        EXPECT_EQ(authentication->href(), c.authentication);
        const auto scan = scan_url(c.base);
        ASSERT_TRUE(scan) << scan.error();
        EXPECT_EQ(scan->href(), c.scan);
    }
}

TEST(KavitaUrl, FragmentNeverGoesOnTheWire) {
    const auto url = authentication_url("http://h", "a#b");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->without_fragment(), "http://h/api/Plugin/authenticate?apiKey=a");
    EXPECT_EQ(url->fragment, "b&pluginName=zub-api");
}

}  // namespace
}  // namespace bookdrop
