// The reader of Kavita's plugin authentication reply, and the scan request body written from text
// it yields.
//
// A reply the reader accepts is standard JSON whose members (or, in the array form, elements) hold
// exactly what the record holds; the record, written out again as an object, reads back the same
// (numbers to double precision, where they are finite).
// A scan body written from any UTF-8 texts parses as JSON to the same two strings.
#include "library/plugin_auth_response.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/dotenv_text.hpp"
#include "library/library_scan_body.hpp"
#include "property.hpp"

using namespace bookdrop;
namespace json = boost::json;
using fuzz::require;

namespace {

json::object as_object(const PluginAuthResponse& record) {
    return json::object{
        {"username", record.username},          {"token", record.token},
        {"refreshToken", record.refreshToken},  {"apiKey", record.apiKey},
        {"preferences", record.preferences},    {"ageRestriction", record.ageRestriction},
        {"kavitaVersion", record.kavitaVersion}};
}

// Equal, except that Boost.JSON's fast number parsing may read a double written back out a last
// bit differently, and that it reads some numbers far beyond double range (0E11361) as NaN.
bool equivalent(const json::value& a, const json::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double();
        const double y = b.get_double();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.is_array() && b.is_array()) {
        const json::array& x = a.get_array();
        const json::array& y = b.get_array();
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), equivalent);
    }
    if (a.is_object() && b.is_object()) {
        const json::object& x = a.get_object();
        const json::object& y = b.get_object();
        return x.size() == y.size() && std::all_of(x.begin(), x.end(), [&](const auto& member) {
                   const json::value* other = y.if_contains(member.key());
                   return other != nullptr && equivalent(member.value(), *other);
               });
    }
    return a == b;
}

// A number beyond double range reads as an infinity or NaN, which Boost.JSON writes as
// "Infinity" or "NaN": not JSON, so such a record cannot be written out and read back.
bool finite_numbers_only(const json::value& value) {
    if (value.is_double()) return std::isfinite(value.get_double());
    if (value.is_array()) {
        const json::array& elements = value.get_array();
        return std::all_of(elements.begin(), elements.end(), finite_numbers_only);
    }
    if (value.is_object()) {
        const json::object& members = value.get_object();
        return std::all_of(members.begin(), members.end(),
                           [](const auto& member) { return finite_numbers_only(member.value()); });
    }
    return true;
}

bool same(const PluginAuthResponse& a, const PluginAuthResponse& b) {
    return equivalent(as_object(a), as_object(b));
}

constexpr std::string_view field_names[] = {"username",     "token",       "refreshToken",
                                            "apiKey",       "preferences", "ageRestriction",
                                            "kavitaVersion"};

// The seven members as the reader must have seen them: by name in an object (other members are
// not the record's), by position in an array.
json::object members_of(const json::value& document) {
    json::object members;
    for (std::size_t i = 0; i < std::size(field_names); ++i) {
        const json::value* member = document.is_object()
                                        ? document.as_object().if_contains(field_names[i])
                                        : document.as_array().if_contains(i);
        if (member != nullptr) members[field_names[i]] = *member;
    }
    return members;
}

void check_accepted(const PluginAuthResponse& record, std::string_view text) {
    json::parse_options options;
    options.max_depth = 127;
    boost::system::error_code ec;
    const json::value document = json::parse(text, ec, {}, options);
    require(!ec, "an accepted reply is standard JSON", text);
    require(document.is_object() || (document.is_array() && document.as_array().size() == 7),
            "an accepted reply is an object or an array of seven", text);
    require(equivalent(members_of(document), as_object(record)),
            "the record holds what the reply holds",
            text);

    if (!finite_numbers_only(as_object(record))) return;
    const std::string written = json::serialize(as_object(record));
    auto again = read_plugin_auth_response(written);
    require(again && same(*again, record), "a record written out as an object reads back the same",
            written);
}

void check_scan_body(const std::string& folder, const std::string& key) {
    const std::string written = write_library_scan_body(LibraryScanBody{folder, key});
    boost::system::error_code ec;
    const json::value document = json::parse(written, ec);
    require(!ec && document.is_object(), "a scan body is a JSON object", written);
    const json::object& members = document.as_object();
    require(members.size() == 2 && members.contains("folderPath") && members.contains("apiKey"),
            "a scan body has folderPath and apiKey", written);
    require(
        members.at("folderPath") == json::value(folder) && members.at("apiKey") == json::value(key),
        "a scan body parses back to its texts", written);
    require(written.find_first_of("\n\r\t") == std::string::npos &&
                std::count(written.begin(), written.end(), ' ') ==
                    std::count(folder.begin(), folder.end(), ' ') +
                        std::count(key.begin(), key.end(), ' '),
            "a scan body has no whitespace of its own", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto record = read_plugin_auth_response(input);
    if (record) {
        check_accepted(*record, input);
        check_scan_body(record->token, record->apiKey);
    } else {
        require(record.error().find(" at line ") != std::string::npos,
                "a refusal says where it happened", record.error());
    }
    if (is_valid_utf8(input)) {
        const std::size_t half = input.size() / 2;
        std::size_t split = half;
        while (split < input.size() && (static_cast<unsigned char>(input[split]) & 0xC0) == 0x80) {
            ++split;
        }
        check_scan_body(std::string(input.substr(0, split)), std::string(input.substr(split)));
    }
    return 0;
}
