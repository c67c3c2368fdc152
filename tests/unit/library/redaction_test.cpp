// What redaction leaves of a text: a secret goes in every spelling a URL may give it, the user
// information of every URL goes, and everything else stays as it was.
#include "library/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bookdrop {
namespace {

struct Case {
    std::string secret;
    std::string text;
    std::string expected;
};

class RedactionCase : public ::testing::TestWithParam<Case> {};

TEST_P(RedactionCase, LeavesOnlyWhatIsNoSecret) {
    const auto& c = GetParam();
    EXPECT_EQ(Redaction({c.secret}).apply(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, RedactionCase,
    ::testing::Values(
        Case{"k3y", "apiKey=k3y&x=k3y", "apiKey=[redacted]&x=[redacted]"},
        // As the URL parser encodes a query, as encodeURIComponent does, and in lower case.
        Case{"a b\"c", "?apiKey=a%20b%22c&", "?apiKey=[redacted]&"},
        Case{"a/b c", "a%2Fb%20c a%2fb%2520c", "[redacted] a%2fb%2520c"},
        Case{"k3y", "%6B%33%79 and %6b3y", "[redacted] and [redacted]"},
        Case{"a b", "q=a+b", "q=[redacted]"},
        // A "%" of the key itself, as it is and encoded.
        Case{"50%off", "50%off 50%25off 50%2", "[redacted] [redacted] 50%2"},
        Case{"k3y", "k3 k3%7 k3", "k3 k3%7 k3"},
        Case{"", "nothing to hide", "nothing to hide"}));

INSTANTIATE_TEST_SUITE_P(
    Userinfo, RedactionCase,
    ::testing::Values(
        Case{"", "for url (http://bob:hunter2@kavita:5000/api/Library/scan-folder)",
             "for url (http://[redacted]@kavita:5000/api/Library/scan-folder)"},
        Case{"", "https://bob@kavita/ and HTTP://a:b@c:1/d?e@f", "https://[redacted]@kavita/ and HTTP://[redacted]@c:1/d?e@f"},
        Case{"", "http:bob:pw@kavita/x", "http:[redacted]@kavita/x"},
        Case{"", "http://u:p@[::1]:5000/", "http://[redacted]@[::1]:5000/"},
        Case{"", "http://us@er:p@ss@kavita/", "http://[redacted]@kavita/"},
        Case{"", "http://kavita:5000/a@b?c=d@e#f@g mail me@host", "http://kavita:5000/a@b?c=d@e#f@g mail me@host"},
        Case{"hunter2", "'http://bob:hunter2@kavita/' as user 'bob', password hunter2",
             "'http://[redacted]@kavita/' as user 'bob', password [redacted]"}));

TEST(Redaction, AnEncodedSecretIsKnownInBothSpellings) {
    Redaction redaction;
    redaction.add_encoded("p%40ss");
    EXPECT_EQ(redaction.apply("p@ss p%40ss"), "[redacted] [redacted]");
}

}  // namespace
}  // namespace bookdrop
