/*
 * Feeds Repr-Digest lines to keep_repr_digests and checks which of them the upload record holds
 * afterwards.
 */
#include "resumable/repr_digests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "upload/digest_fields.hpp"

namespace bookdrop {
namespace {

const std::string a = "sha-256=:" + std::string(43, 'A') + "=:";
// 43 characters and one "=" encode the 32 bytes of a SHA-256. The last character carries only four
// bits of data, so its two low bits must be zero: "A" fits there, "B" would not.
const std::string b = "sha-256=:" + std::string(42, 'B') + "A=:";

http::Headers repr(std::initializer_list<std::string> lines) {
    http::Headers headers;
    for (const auto& line : lines) headers.add("Repr-Digest", line);
    return headers;
}

TEST(ReprDigests, EachValueIsKeptOnceOnALineOfItsOwnWhicheverRequestGaveIt) {
    UploadRecord record;
    // Two lines naming one algorithm are one dictionary whose last value wins (RFC 8941).
    ASSERT_TRUE(keep_repr_digests(repr({"md5=:AAAAAAAAAAAAAAAAAAAAAA==:, " + a, a}), record));
    ASSERT_TRUE(keep_repr_digests(repr({b}), record));
    ASSERT_TRUE(keep_repr_digests(repr({a}), record));
    // The md5 member is not kept, and a, though sent three times, appears once and stays ahead of
    // b.
    const std::vector<std::pair<std::string, std::string>> kept{{"Repr-Digest", a}, {"Repr-Digest", b}};
    EXPECT_EQ(record.digest_fields, kept);
}

TEST(ReprDigests, NoMoreThanTheBoundAreKeptAndARefusedRequestAddsNothing) {
    UploadRecord record;
    for (std::size_t n = 0; n < max_digest_members; ++n) {
        std::string value(43, 'A');
        // Changes the first character each round, so each value is new and takes a place.
        value[0] = static_cast<char>('a' + n);
        ASSERT_TRUE(keep_repr_digests(repr({"sha-256=:" + value + "=:"}), record));
    }
    const auto before = record.digest_fields;
    EXPECT_FALSE(keep_repr_digests(repr({b}), record));
    EXPECT_EQ(record.digest_fields, before);
    // A value already kept needs no new place, so it is accepted even when the record is full.
    EXPECT_TRUE(keep_repr_digests(repr({before.front().second}), record));
}

}  // namespace
}  // namespace bookdrop
