// The Content-Digest and Repr-Digest fields of a request (RFC 9530). bookdrop applies no content
// coding, so both describe the bytes of the body as sent and are checked alike.
#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upload/digest_check.hpp"
#include "http/headers.hpp"

namespace bookdrop {

struct DigestFields {
    // The values to check, sha-256 and sha-512.
    std::vector<ExpectedDigest> expected;
    // Other algorithms, unknown or deprecated (md5, sha, crc32c and the like), which RFC 9530
    // lets a recipient ignore: each name once, in the order first met, whichever field named it.
    std::vector<std::string> ignored;
};

// No client sends more than a few algorithms; a field with more is refused before its members
// cost anything, so one request cannot make thousands of them.
inline constexpr std::size_t max_digest_members = 16;

// An error (the field's name and what is wrong with it) when a field is not a dictionary of byte
// sequences, has more than max_digest_members members, or a digest has the wrong length for its
// algorithm.
boost::system::result<DigestFields, std::string> read_digest_fields(const http::Headers& headers);

// One of the two fields alone, its values added to fields; the error as above. A resumable upload
// checks them apart: Content-Digest against each request's own content, Repr-Digest against the
// whole file.
std::optional<std::string> read_digest_field(const http::Headers& headers,
                                             std::string_view field_name, DigestFields& fields);

// The one report of the ignored algorithms of a request: "Ignoring 3 Unsupported Digest
// Algorithms: md5, sha, crc32c", at most the first 8 names, then "…".
std::string ignored_algorithms_report(const std::vector<std::string>& ignored);

}  // namespace bookdrop
