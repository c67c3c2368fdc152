#include "library/library_scan_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace bookdrop {
namespace {

TEST(WriteLibraryScanBody, EscapesOnlyWhatJsonRequires) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/srv/library/novels", R"("/srv/library/novels")"},
        {"a\"b\\c\td", R"("a\"b\\c\td")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string("x\x1b\x01y") + '\0', R"("x\u001b\u0001y\u0000")"},
        {"caf\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB", "\"caf\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB\""},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"", R"("")"},
    };
    for (const auto& [folder, written] : cases) {
        EXPECT_EQ(write_library_scan_body({folder, "key"}),
                  R"({"folderPath":)" + written + R"(,"apiKey":"key"})")
            << folder;
    }
}

TEST(WriteLibraryScanBody, KeyIsEscapedAlike) {
    EXPECT_EQ(write_library_scan_body({"/srv", "k\"\x1f"}),
              R"({"folderPath":"/srv","apiKey":"k\"\u001f"})");
}

}  // namespace
}  // namespace bookdrop
