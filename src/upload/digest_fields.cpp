#include "upload/digest_fields.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <string_view>

#include "upload/byte_sequence_dictionary.hpp"

namespace bookdrop {

namespace {

struct Algorithm {
    std::string_view name;
    const EVP_MD* (*md)();
};

constexpr std::array<Algorithm, 2> supported{{{"sha-256", EVP_sha256}, {"sha-512", EVP_sha512}}};
constexpr std::array<std::string_view, 2> field_names{"Content-Digest", "Repr-Digest"};

// RFC 8941: several field lines make one value, joined by commas.
std::optional<std::string> combined_value(const http::Headers& headers, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& [field, line] : headers.fields()) {
        if (!boost::beast::iequals(field, name)) continue;
        if (value) {
            *value += ", ";
            *value += line;
        } else {
            value = line;
        }
    }
    return value;
}

const Algorithm* find_supported(std::string_view name) {
    for (const auto& algorithm : supported) {
        if (algorithm.name == name) return &algorithm;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> read_digest_field(const http::Headers& headers,
                                             std::string_view field_name, DigestFields& fields) {
    const auto value = combined_value(headers, field_name);
    if (!value) return std::nullopt;
    auto members = parse_byte_sequence_dictionary(*value, max_digest_members);
    if (!members) return std::string(field_name) + ": " + members.error();
    for (auto& member : *members) {
        const Algorithm* algorithm = find_supported(member.key);
        if (!algorithm) {
            // At most 2 × max_digest_members names: a linear search is cheapest.
            if (std::find(fields.ignored.begin(), fields.ignored.end(), member.key) ==
                fields.ignored.end()) {
                fields.ignored.push_back(std::move(member.key));
            }
            continue;
        }
        const EVP_MD* md = algorithm->md();
        const auto length = static_cast<std::size_t>(EVP_MD_get_size(md));
        if (member.bytes.size() != length) {
            return std::string(field_name) + ": " + member.key + " digest is " +
                   std::to_string(member.bytes.size()) + " bytes, not " + std::to_string(length);
        }
        fields.expected.push_back({std::move(member.key), md, std::move(member.bytes)});
    }
    return std::nullopt;
}

boost::system::result<DigestFields, std::string> read_digest_fields(const http::Headers& headers) {
    DigestFields fields;
    for (std::string_view field_name : field_names) {
        if (auto failed = read_digest_field(headers, field_name, fields)) return std::move(*failed);
    }
    return fields;
}

std::string ignored_algorithms_report(const std::vector<std::string>& ignored) {
    constexpr std::size_t names_shown = 8;
    std::string report = "Ignoring " + std::to_string(ignored.size()) + " Unsupported Digest " +
                         (ignored.size() == 1 ? "Algorithm: " : "Algorithms: ");
    for (std::size_t i = 0; i < ignored.size() && i < names_shown; ++i) {
        if (i > 0) report += ", ";
        report += ignored[i];
    }
    if (ignored.size() > names_shown) report += ", …";
    return report;
}

}  // namespace bookdrop
