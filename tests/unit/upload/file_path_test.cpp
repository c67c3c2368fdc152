#include "upload/file_path.hpp"

#include <gtest/gtest.h>

namespace bookdrop {
namespace {

TEST(FilePath, TextFormListsFieldsInOrderWithEscapes) {
    const FilePath file_path{"/srv/library//novels", "Say \"Hi\" \\ Bye", "Vol\t1\n\x01\x7f",
                             "epub"};
    EXPECT_EQ(to_text(file_path),
              "FilePath {\n"
              "    format: \"/srv/library//novels\",\n"
              "    series: \"Say \\\"Hi\\\" \\\\ Bye\",\n"
              "    volume: \"Vol\\t1\\n\\u{1}\\u{7f}\",\n"
              "    extension: \"epub\",\n"
              "}");
}

TEST(FilePath, TextFormKeepsUtf8AndShowsEmptyFields) {
    EXPECT_EQ(to_text(FilePath{"", "\xc3\xa9", "", ""}),
              "FilePath {\n"
              "    format: \"\",\n"
              "    series: \"\xc3\xa9\",\n"
              "    volume: \"\",\n"
              "    extension: \"\",\n"
              "}");
}

TEST(FilePath, TargetPathIsPlainConcatenation) {
    EXPECT_EQ(target_path(FilePath{"/srv/library//ln", "Saga", "Vol 1", "epub"}),
              "/srv/library//ln/Saga/Vol 1/Vol 1.epub");
}

}  // namespace
}  // namespace bookdrop
