#include "logging/log_secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bookdrop {
namespace {

struct SecretCase {
    const char* name;
    std::string text;
    std::string logged;
};

TEST(WithoutSecrets, CutsCredentialsWhereverATextShowsThem) {
    name_log_secret("named-secret-0123456789");
    name_log_secret("short");
    const std::vector<SecretCase> cases = {
        {"nghttp2's header message",
         "Invalid HTTP header field was received: frame type: 1, stream: 1, name: [Authorization], "
         "value: [Bearer abc ]",
         "Invalid HTTP header field was received: frame type: 1, stream: 1, name: [Authorization "
         "[redacted]"},
        {"any letter case", "authorization: Bearer x", "authorization [redacted]"},
        {"proxy's field", "proxy-AUTHORIZATION: Basic dXNlcjpwYXNz",
         "proxy-AUTHORIZATION [redacted]"},
        {"to the end of the line only", "authorization: x\nnext line",
         "authorization [redacted]\nnext line"},
        {"the name alone", "missing Authorization", "missing Authorization"},
        {"a name inside a longer one", "'/srv/Authorization_files/x', Authorizations: 2",
         "'/srv/Authorization_files/x', Authorizations: 2"},
        {"a named secret inside a cut value", "apiKey=named-secret-0123456789&x=1",
         "apiKey=[redacted]&x=1"},
        {"not the word's middle", "Unauthorized Upload from '127.0.0.1'",
         "Unauthorized Upload from '127.0.0.1'"},
        {"a query", "Parsing Parameter Key-Value Pair 'apiKey=abc'",
         "Parsing Parameter Key-Value Pair 'apiKey=[redacted]'"},
        {"inside a URL", "GET /api/Plugin/authenticate?apiKey=abc&pluginName=bookdrop failed",
         "GET /api/Plugin/authenticate?apiKey=[redacted]&pluginName=bookdrop failed"},
        {"percent-encoded separator", "apikey%3Dabc%26x", "apikey%3D[redacted]"},
        {"JSON", R"({"folderPath":"/a","apiKey":"abc"})",
         R"({"folderPath":"/a","apiKey":"[redacted]"})"},
        {"the parameter's name alone", "apiKey missing", "apiKey missing"},
        {"a named secret anywhere", "token named-secret-0123456789 and named-secret-0123456789!",
         "token [redacted] and [redacted]!"},
        {"short secrets are not named", "a short word", "a short word"},
        {"a console escape ends the line", "Authorization: x\\u{a}next",
         "Authorization [redacted]\\u{a}next"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_secrets(c.text), c.logged) << c.name;
}

}  // namespace
}  // namespace bookdrop
