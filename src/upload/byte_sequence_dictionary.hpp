// A structured-field dictionary (RFC 8941) whose member values are all byte sequences, the shape
// of the digest fields of RFC 9530. Member parameters are checked for syntax and dropped.
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bookdrop {

struct ByteSequenceMember {
    std::string key;
    // Decoded.
    std::string bytes;

    bool operator==(const ByteSequenceMember&) const = default;
};

// Members in the order their keys first appear; a repeated key keeps that place and takes the
// last value, as RFC 8941 says. Several field lines are parsed as one value joined by ",". More
// than `max_members` members, repeated ones counted, is an error found as soon as the one too many
// begins, so the work a field costs is bounded whatever its length. The error says what is wrong
// and where, without repeating the value.
boost::system::result<std::vector<ByteSequenceMember>, std::string> parse_byte_sequence_dictionary(
    std::string_view field, std::size_t max_members);

}  // namespace bookdrop
