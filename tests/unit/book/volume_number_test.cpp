#include "book/volume_number.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace bookdrop::book {
namespace {

// One table of the shared cases, kept whole for the caller.
boost::json::array shared_cases(const char* table) {
    std::ifstream in(BOOKDROP_TEST_DATA "/book_names.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return boost::json::parse(text).as_object().at(table).as_array();
}

std::optional<std::string> optional_text(const boost::json::value& value) {
    if (value.is_null()) return std::nullopt;
    return std::string(value.as_string());
}

// The same table the upload page's plainNumber is tested with.
TEST(PlainNumber, FollowsThePagesRule) {
    const boost::json::array cases = shared_cases("plainNumber");
    for (const auto& row : cases) {
        const auto& c = row.as_array();
        const std::string text = c[0].is_null() ? "" : std::string(c[0].as_string());
        EXPECT_EQ(plain_number(text), optional_text(c[1])) << text;
    }
}

TEST(VolumeNumber, ReadsTheNumberOfAVolumeName) {
    const boost::json::array cases = shared_cases("volumeNumber");
    for (const auto& row : cases) {
        const auto& c = row.as_array();
        const std::string volume(c[0].as_string());
        EXPECT_EQ(volume_number(volume), optional_text(c[1])) << volume;
    }
}

// The page and scripts/upload name a volume "Vol " and the plain number; every one of those
// must come back as that number.
TEST(VolumeNumber, ReadsBackEveryVolumeThePageNames) {
    const boost::json::array cases = shared_cases("plainNumber");
    for (const auto& row : cases) {
        const auto plain = optional_text(row.as_array()[1]);
        if (!plain) continue;
        EXPECT_EQ(volume_number("Vol " + *plain), plain);
    }
}

}  // namespace
}  // namespace bookdrop::book
