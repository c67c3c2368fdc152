// The Content-Digest and Repr-Digest fields of a request (RFC 9530). bookdrop applies no content
// coding, so both describe the bytes of the body as sent and are checked alike.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <vector>

#include "upload/digest_check.hpp"
#include "http/headers.hpp"

namespace bookdrop {

struct DigestFields {
    // The values to check, sha-256 and sha-512.
    std::vector<ExpectedDigest> expected;
    // Other algorithms, unknown or deprecated (md5, sha, crc32c and the like), which RFC 9530
    // lets a recipient ignore: "Content-Digest Algorithm 'md5'".
    std::vector<std::string> ignored;
};

// An error (the field's name and what is wrong with it) when a field is not a dictionary of byte
// sequences or a digest has the wrong length for its algorithm.
boost::system::result<DigestFields, std::string> read_digest_fields(const http::Headers& headers);

}  // namespace bookdrop
