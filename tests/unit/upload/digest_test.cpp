// Reading the digest fields of a request and checking a body against them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "upload/base64.hpp"
#include "upload/digest_check.hpp"
#include "upload/digest_fields.hpp"

namespace bookdrop {
namespace {

// The SHA-256 and SHA-512 digests of "hello" and the SHA-256 digest of no bytes at all, in base64
// as the fields carry them.
constexpr const char* hello_sha256 = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";
constexpr const char* hello_sha512 =
    "m3HSJL1i83hdltRq0+o9czGb+8KJDKra4t/3JRlnPKcjI8PZm6XBHXx6zG4UuMXaDEZjR1wuXDre9G9zvN7AQw==";
constexpr const char* empty_sha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// Takes the pairs by value so that the strings can be moved out. A name given twice is added
// twice, in the order listed.
http::Headers headers_of(std::vector<std::pair<std::string, std::string>> fields) {
    http::Headers headers;
    for (auto& [name, value] : fields) headers.add(std::move(name), std::move(value));
    return headers;
}

// Makes one dictionary member, such as sha-256=:aGk=:. Callers join several with a comma.
std::string field(const char* algorithm, const char* base64) {
    return std::string(algorithm) + "=:" + base64 + ":";
}

// Feeds the body in pieces of `piece` bytes, as chunks of an upload arrive.
std::optional<std::string> check(const http::Headers& headers, std::string_view body,
                                 std::size_t piece = 3) {
    auto fields = read_digest_fields(headers);
    EXPECT_TRUE(fields.has_value());
    DigestCheck digest(std::move(fields->expected));
    // substr shortens the last piece, so "hello" in threes arrives as "hel" and "lo". An empty
    // body never calls update, and piece must not be 0 or the loop would not end.
    for (std::size_t at = 0; at < body.size(); at += piece) digest.update(body.substr(at, piece));
    return digest.mismatch();
}

// Field names match in any letter case, and both lines of Content-Digest are read.
TEST(DigestFields, SupportedAlgorithmsAreExpectedAndOthersIgnored) {
    const auto fields = read_digest_fields(headers_of({
        {"content-digest",
         field("md5", "XUFAKrxLKna5cZ2REBfFkg==") + ", " + field("sha-256", hello_sha256)},
        {"Repr-Digest", field("crc32c", "mnG7TA==") + ", " + field("sha-512", hello_sha512)},
        {"Content-Digest", field("sha", "qvTGHdzF6KLavt4PO0gs2a6pQ00=")},
    }));
    ASSERT_TRUE(fields.has_value()) << fields.error();
    ASSERT_EQ(fields->expected.size(), 2u);
    EXPECT_EQ(fields->expected[0].algorithm, "sha-256");
    // The expectation holds the raw digest bytes, not the base64 text.
    EXPECT_EQ(fields->expected[0].bytes, *base64_decode(hello_sha256));
    EXPECT_EQ(fields->expected[1].algorithm, "sha-512");
    // The order is not that of the request: sha comes from the last header but precedes crc32c,
    // because the Content-Digest lines are read before Repr-Digest.
    EXPECT_EQ(fields->ignored, (std::vector<std::string>{"md5", "sha", "crc32c"}));
}

// AA== is a single byte, too short for either algorithm, and is still accepted: the length of an
// ignored digest is not checked.
TEST(DigestFields, IgnoredAlgorithmsAreNamedOnceAndReportedInOneLine) {
    const auto fields = read_digest_fields(headers_of({
        {"Content-Digest", field("md5", "AA==") + ", " + field("sha", "AA==")},
        {"Repr-Digest", field("md5", "AA==")},
    }));
    ASSERT_TRUE(fields.has_value()) << fields.error();
    EXPECT_EQ(fields->ignored, (std::vector<std::string>{"md5", "sha"}));

    struct Case {
        std::vector<std::string> ignored;
        const char* report;
    };
    // Up to eight names are listed. From the ninth on an ellipsis stands for the rest, while the
    // count still gives the full number.
    const std::vector<Case> cases = {
        {{"md5"}, "Ignoring 1 Unsupported Digest Algorithm: md5"},
        {{"md5", "sha", "crc32c"}, "Ignoring 3 Unsupported Digest Algorithms: md5, sha, crc32c"},
        {{"a", "b", "c", "d", "e", "f", "g", "h"},
         "Ignoring 8 Unsupported Digest Algorithms: a, b, c, d, e, f, g, h"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i"},
         "Ignoring 9 Unsupported Digest Algorithms: a, b, c, d, e, f, g, h, …"},
    };
    for (const auto& c : cases) EXPECT_EQ(ignored_algorithms_report(c.ignored), c.report);
}

// None of x0 to x16 is a supported algorithm, yet they count towards the limit, and passing it is
// an error where a single unknown name would just be ignored.
TEST(DigestFields, AFieldOfMoreThan16MembersIsRefused) {
    std::string many;
    for (int i = 0; i < 17; ++i) {
        many += (i ? ", " : "") + field(("x" + std::to_string(i)).c_str(), "AA==");
    }
    const auto fields = read_digest_fields(headers_of({{"Repr-Digest", many}}));
    ASSERT_FALSE(fields.has_value());
    EXPECT_EQ(fields.error(), "Repr-Digest: more than 16 members");
}

TEST(DigestFields, MalformedFieldsSayWhich) {
    struct Case {
        const char* name;
        std::string value;
        const char* error;
    };
    // For a supported algorithm the decoded length must fit: aGk= gives 2 bytes where SHA-256 has
    // 32. In the fourth case the space after the member is character 9, so the b found in place of
    // a comma is character 10.
    const Case cases[] = {
        {"Content-Digest", "sha-256=:aGk=:", "Content-Digest: sha-256 digest is 2 bytes, not 32"},
        {"Repr-Digest", field("sha-512", hello_sha256),
         "Repr-Digest: sha-512 digest is 32 bytes, not 64"},
        {"Content-Digest", "sha-256=" + std::string(hello_sha256),
         "Content-Digest: member 'sha-256' is not a byte sequence"},
        {"Content-Digest", "a=:aGk=: b",
         "Content-Digest: not a structured-field dictionary (at character 10)"},
        {"Content-Digest", "md5", "Content-Digest: member 'md5' is not a byte sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto fields = read_digest_fields(headers_of({{c.name, c.value}}));
        ASSERT_FALSE(fields.has_value());
        EXPECT_EQ(fields.error(), c.error);
    }
}

TEST(DigestCheck, MatchesWhateverThePieces) {
    // The sizes feed "hello" byte by byte, as "hel" and "lo", exactly whole, and with a piece
    // larger than the body.
    for (std::size_t piece : {1u, 3u, 5u, 1000u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(check(headers_of({{"Content-Digest", field("sha-256", hello_sha256) + "," +
                                                           field("sha-512", hello_sha512)}}),
                        "hello", piece),
                  std::nullopt);
    }
    // No update call is made for an empty body, so this checks that the digest of zero bytes is
    // still computed and compared.
    EXPECT_EQ(check(headers_of({{"Repr-Digest", field("sha-256", empty_sha256)}}), ""),
              std::nullopt);
    // Without a digest field nothing is expected, and any body passes.
    EXPECT_EQ(check(headers_of({}), "anything"), std::nullopt);
}

TEST(DigestCheck, EveryMismatchIsDescribedWithBothValues) {
    EXPECT_EQ(check(headers_of({{"Content-Digest", field("sha-256", hello_sha256)}}), "hellO"),
              "sha-256 expected '" + std::string(hello_sha256) +
                  "' but computed 'BKb1X6zi9Gvowj9ifVOYJ2FYUeEHUbY+xZ220scGt3A='");
    // One good value does not make up for a wrong one, even for the same algorithm.
    const auto mismatch = check(headers_of({{"Content-Digest", field("sha-256", hello_sha256)},
                                            {"Repr-Digest", field("sha-256", empty_sha256) + ", " +
                                                                field("sha-512", hello_sha512)}}),
                                "hello");
    ASSERT_TRUE(mismatch.has_value());
    // The computed value is the one the first sha-256 entry expected. The two entries that match
    // add nothing to the message.
    EXPECT_EQ(*mismatch, "sha-256 expected '" + std::string(empty_sha256) + "' but computed '" +
                             hello_sha256 + "'");
}

TEST(Base64, RoundTripsEveryLengthModuloThree) {
    using namespace std::string_literals;
    // The lengths 0 to 4 cover each form of padding: none, two signs for "a" and one for "ab". The
    // s suffix keeps the zero byte in the last string, which would end there if built from a plain
    // literal.
    for (const std::string& bytes : {""s, "a"s, "ab"s, "abc"s, "abcd"s, "\xff\x00\x10"s}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    // A round trip would also pass if encoder and decoder shared the same wrong alphabet, so one
    // known value pins the encoding itself.
    EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
}

}  // namespace
}  // namespace bookdrop
