// What is known of one unfinished upload, kept on disk so that it outlives the connection and the
// process: where its bytes go, how many have been stored, and what the request that created it
// asked for. One small text file per upload, "name value" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log_text.hpp"

namespace bookdrop {

struct UploadRecord {
    // Where the file goes once complete.
    std::string target;
    // The named hidden file beside the target that holds the bytes received so far.
    std::string part;
    // The format's directory, which the library scan is asked to look at.
    std::string scan_folder;
    std::string content_type;
    // Bytes of the part that are written and flushed to stable storage.
    std::uint64_t offset = 0;
    // The whole file's length, once a request has told it.
    std::optional<std::uint64_t> length;
    // The Repr-Digest values any request of the upload gave (field name and one member each),
    // checked against the whole file.
    std::vector<std::pair<std::string, std::string>> digest_fields;
    // Seconds since the epoch: when the upload was created, and when its last byte arrived
    // (the creation's time until then).
    std::int64_t created = 0;
    std::int64_t touched = 0;
    // Who holds the upload's place among the unfinished ones: "token <token_mac>" with a token,
    // "address <client address>" without.
    std::string owner;
    // Hex HMAC of the token the creating request presented (see TokenSeal); empty when none was
    // required.
    std::string token_mac;
    // What older builds kept instead: the token's bare hex SHA-256.
    std::string legacy_token_sha256;
};

std::string to_text(const UploadRecord& record);

// The target for a report: the series and volume in it came with the request that created it.
LogText target_for_log(const UploadRecord& record);

// No value for text that is not a whole record (a file cut short or edited by hand).
std::optional<UploadRecord> record_from_text(std::string_view text);

}  // namespace bookdrop
