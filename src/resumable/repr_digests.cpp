#include "resumable/repr_digests.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "upload/base64.hpp"
#include "upload/digest_fields.hpp"

namespace bookdrop {

namespace {

constexpr std::string_view field_name = "Repr-Digest";

}  // namespace

bool keep_repr_digests(const http::Headers& headers, UploadRecord& record) {
    DigestFields fields;
    if (read_digest_field(headers, field_name, fields)) return true;
    // One member a line: a dictionary keeps one value a key, and two requests may name one
    // algorithm with two values, which must both be checked.
    std::vector<std::pair<std::string, std::string>> added;
    for (const auto& expected : fields.expected) {
        std::pair<std::string, std::string> line{
            std::string(field_name),
            expected.algorithm + "=:" + base64_encode(expected.bytes) + ":"};
        if (std::find(record.digest_fields.begin(), record.digest_fields.end(), line) !=
                record.digest_fields.end() ||
            std::find(added.begin(), added.end(), line) != added.end()) {
            continue;
        }
        added.push_back(std::move(line));
    }
    if (record.digest_fields.size() + added.size() > max_digest_members) return false;
    record.digest_fields.insert(record.digest_fields.end(), std::make_move_iterator(added.begin()),
                                std::make_move_iterator(added.end()));
    return true;
}

}  // namespace bookdrop
