#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bookdrop::http {
namespace {

Headers forwarded(std::vector<std::string> lines) {
    Headers headers;
    headers.add("Host", "example");
    for (auto& line : lines) headers.add("X-Forwarded-For", std::move(line));
    return headers;
}

struct ClientCase {
    const char* name;
    const char* peer;
    std::vector<std::string> forwarded_for;
    const char* trusted;  // nullptr: the default
    const char* client;
};

TEST(ClientAddress, IsThePeerUnlessATrustedProxyForwardedTheRequest) {
    const std::vector<ClientCase> cases = {
        {"no header", "127.0.0.1", {}, nullptr, "127.0.0.1"},
        {"loopback proxy", "127.0.0.1", {"203.0.113.7"}, nullptr, "203.0.113.7"},
        {"any loopback address", "127.0.0.2", {"203.0.113.7"}, nullptr, "203.0.113.7"},
        {"IPv6 loopback", "::1", {"2001:db8::5"}, nullptr, "2001:db8::5"},
        {"the last element is the proxy's",
         "127.0.0.1",
         {"198.51.100.1, 203.0.113.7"},
         nullptr,
         "203.0.113.7"},
        {"the last line is the proxy's",
         "127.0.0.1",
         {"198.51.100.1", "203.0.113.7 "},
         nullptr,
         "203.0.113.7"},
        {"forged by a client far away", "192.0.2.9", {"203.0.113.7"}, nullptr, "192.0.2.9"},
        {"not an address", "127.0.0.1", {"unknown"}, nullptr, "127.0.0.1"},
        {"an address with a port", "127.0.0.1", {"203.0.113.7:4000"}, nullptr, "127.0.0.1"},
        {"mapped form shown as IPv4", "127.0.0.1", {"::ffff:203.0.113.7"}, nullptr, "203.0.113.7"},
        {"turned off", "127.0.0.1", {"203.0.113.7"}, "none", "127.0.0.1"},
        {"a named range", "10.1.2.3", {"203.0.113.7"}, "10.0.0.0/8, fd00::/8", "203.0.113.7"},
        {"outside the named range", "11.1.2.3", {"203.0.113.7"}, "10.0.0.0/8", "11.1.2.3"},
        {"naming others leaves loopback out",
         "127.0.0.1",
         {"203.0.113.7"},
         "10.0.0.1",
         "127.0.0.1"},
        {"an IPv6 range", "fd00::1", {"203.0.113.7"}, "fd00::/16", "203.0.113.7"},
        {"a /31 edge", "192.0.2.1", {"203.0.113.7"}, "192.0.2.0/31", "203.0.113.7"},
        {"just past a /31", "192.0.2.2", {"203.0.113.7"}, "192.0.2.0/31", "192.0.2.2"},
        {"unknown peer", "unknown", {"203.0.113.7"}, nullptr, "unknown"},
    };
    for (const auto& c : cases) {
        TrustedProxies trusted = TrustedProxies::loopback();
        if (c.trusted) {
            auto parsed = TrustedProxies::parse(c.trusted);
            ASSERT_TRUE(parsed) << c.name;
            trusted = *parsed;
        }
        EXPECT_EQ(client_address(c.peer, forwarded(c.forwarded_for), trusted), c.client) << c.name;
    }
}

TEST(TrustedProxies, RejectsWhatIsNeitherAnAddressNorARange) {
    for (const char* text : {"", " ", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x",
                             "host.example", "10.0.0.1, bogus"}) {
        EXPECT_FALSE(TrustedProxies::parse(text)) << "'" << text << "'";
    }
}

}  // namespace
}  // namespace bookdrop::http
