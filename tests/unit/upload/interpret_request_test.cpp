// Query strings and content types into FilePaths or rejections, with what they leave in the log.
#include "upload/interpret_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bookdrop {
namespace {

App library_app() {
    App app;
    app.directories = {{"Novel", "/srv/library/novels"},
                       {"Manga", "/srv/library/manga"},
                       {"Hentai", "/srv/library//h"}};
    return app;
}

std::vector<std::string> entries(App& app, LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& event : app.logging.lists[level]) texts.push_back(event.message);
    return texts;
}

constexpr std::string_view epub = "application/epub+zip";

struct Accepted {
    std::string target;
    std::optional<std::string_view> content_type;
    FilePath expected;
};

class AcceptedRequest : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedRequest, YieldsFilePath) {
    const auto& c = GetParam();
    App app = library_app();
    auto result = interpret_request(c.target, c.content_type, app);
    ASSERT_TRUE(std::holds_alternative<FilePath>(result))
        << c.target << " rejected: " << std::get<Rejection>(result).message;
    const auto& got = std::get<FilePath>(result);
    EXPECT_EQ(got.format, c.expected.format);
    EXPECT_EQ(got.series, c.expected.series);
    EXPECT_EQ(got.volume, c.expected.volume);
    EXPECT_EQ(got.extension, c.expected.extension);
    EXPECT_TRUE(app.logging.lists[LogLevel::Error].empty());
}

const std::string novels = "/srv/library/novels";

INSTANTIATE_TEST_SUITE_P(
    Query, AcceptedRequest,
    ::testing::Values(
        Accepted{"/upload?format=Novel&series=Saga&volume=Vol%201", epub,
                 {novels, "Saga", "Vol 1", "epub"}},
        Accepted{"/upload?format=Hentai&series=S&volume=V", "application/comic+zip",
                 {"/srv/library//h", "S", "V", "cbz"}},
        Accepted{"/upload?format=Manga&series=S&volume=V", "application/pdf",
                 {"/srv/library/manga", "S", "V", "pdf"}},
        // "+" is no space, and a "%" without two hex digits stays as it is.
        Accepted{"/upload?format=Novel&series=A+B&volume=1", epub, {novels, "A+B", "1", "epub"}},
        Accepted{"/upload?format=Novel&series=A%2BB&volume=1", epub, {novels, "A+B", "1", "epub"}},
        Accepted{"/upload?format=Novel&series=50%&volume=1", epub, {novels, "50%", "1", "epub"}},
        Accepted{"/upload?format=Novel&series=%zz&volume=1", epub, {novels, "%zz", "1", "epub"}},
        Accepted{"/upload?format=Novel&series=ab%4&volume=%4g", epub,
                 {novels, "ab%4", "%4g", "epub"}},
        Accepted{"/upload?format=Novel&series=%c3%A9&volume=%F0%9F%93%96", epub,
                 {novels, "\xc3\xa9", "\xf0\x9f\x93\x96", "epub"}},
        Accepted{"/upload?format=Novel&series=S&volume=1=2", epub, {novels, "S", "1", "epub"}},
        // The last occurrence wins.
        Accepted{"/upload?series=a&format=Novel&series=b&volume=1", epub,
                 {novels, "b", "1", "epub"}},
        Accepted{"/upload?format=Manga&format=Novel&series=S&volume=1", epub,
                 {novels, "S", "1", "epub"}},
        // Unknown keys, an empty key and empty pieces are only warned about.
        Accepted{"/upload?&format=Novel&&lang=en&=x&series=S&volume=...&", epub,
                 {novels, "S", "...", "epub"}}));

struct Rejected {
    std::string target;
    std::optional<std::string_view> content_type;
    unsigned status;
    std::string message;
    // The error entry, where it differs from the answered message.
    std::string logged = {};
};

class RejectedRequest : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedRequest, AnswersAndLogsItsMessage) {
    const auto& c = GetParam();
    App app = library_app();
    auto result = interpret_request(c.target, c.content_type, app);
    ASSERT_TRUE(std::holds_alternative<Rejection>(result)) << c.target << " was accepted";
    const auto& rejection = std::get<Rejection>(result);
    EXPECT_EQ(rejection.status, c.status);
    EXPECT_EQ(rejection.message, c.message);
    EXPECT_EQ(entries(app, LogLevel::Error),
              std::vector<std::string>{"[ERROR] " + (c.logged.empty() ? c.message : c.logged)});
}

const std::string valid_query = "/upload?format=Novel&series=S&volume=V";

INSTANTIATE_TEST_SUITE_P(
    Query, RejectedRequest,
    ::testing::Values(
        Rejected{"/upload", epub, 400, "Query String Should Have Been Provided"},
        Rejected{"/upload?format&series=S&volume=V", epub, 400,
                 "Parameter 'format' Should Have a Value"},
        Rejected{"/upload?format=Novel&series=S&volume", epub, 400,
                 "Parameter 'volume' Should Have a Value"},
        // The format is looked up raw: neither case-folded nor decoded.
        Rejected{"/upload?format=novel&series=S&volume=V", epub, 400,
                 "Assume Valid Format Was Provided"},
        Rejected{"/upload?format=Nove%6C&series=S&volume=V", epub, 400,
                 "Assume Valid Format Was Provided"},
        // Every occurrence is checked, also when a later one would be valid.
        Rejected{"/upload?format=Manga&format=Bogus&series=S&volume=V", epub, 400,
                 "Assume Valid Format Was Provided"},
        Rejected{"/upload?format=Bogus&format=Manga&series=S&volume=V", epub, 400,
                 "Assume Valid Format Was Provided"},
        Rejected{"/upload?format=Novel&series=%FF&volume=V", epub, 400, "UTF-8"},
        Rejected{"/upload?format=Novel&series=%C0%AF&volume=V", epub, 400, "UTF-8"},
        Rejected{"/upload?format=Novel&series=%ED%A0%80&volume=V", epub, 400, "UTF-8"},
        Rejected{"/upload?format=Novel&series=%F4%90%80%80&volume=V", epub, 400, "UTF-8"},
        Rejected{"/upload?format=Novel&series=S&volume=%E2%82", epub, 400, "UTF-8"},
        // Query checks come before the content type, the content type before the path rule.
        Rejected{"/upload?format=Novel&series=%FF", std::nullopt, 400, "UTF-8"},
        Rejected{"/upload?series=S", "text/plain", 415, "Invalid Content Type 'text/plain'",
                 "Invalid Content Type 'text/plain' Provided, Aborting"},
        Rejected{valid_query, std::nullopt, 415, "Content Type Should Have Been provided"},
        Rejected{valid_query, "application/pdf\x01", 415, "Content Type Should Be String"},
        Rejected{valid_query, "application/pdf\xc3\xa9", 415, "Content Type Should Be String"},
        Rejected{valid_query, "Application/pdf", 415, "Invalid Content Type 'Application/pdf'",
                 "Invalid Content Type 'Application/pdf' Provided, Aborting"},
        Rejected{valid_query, "application/pdf ", 415, "Invalid Content Type 'application/pdf '",
                 "Invalid Content Type 'application/pdf ' Provided, Aborting"},
        // A tab is allowed text, it just matches nothing.
        Rejected{valid_query, "application/pdf\t", 415, "Invalid Content Type 'application/pdf\t'",
                 "Invalid Content Type 'application/pdf\t' Provided, Aborting"},
        Rejected{valid_query, "application/epub+zip; charset=utf-8", 415,
                 "Invalid Content Type 'application/epub+zip; charset=utf-8'",
                 "Invalid Content Type 'application/epub+zip; charset=utf-8' Provided, Aborting"},
        // Path rule: each name must be one folder inside the kind's directory.
        Rejected{"/upload?series=S&volume=V", epub, 400, "Format Should Have Been Provided"},
        Rejected{"/upload?format=Novel&volume=V", epub, 400, "Series Should Have Been Provided"},
        Rejected{"/upload?format=Novel&series=S", epub, 400, "Volume Should Have Been Provided"},
        Rejected{"/upload?format=Novel&series=S&volume=", epub, 400,
                 "Volume Should Have Been Provided"},
        Rejected{"/upload?format=Novel&series=..&volume=V", epub, 400,
                 "Series Should Be a Single Folder Name"},
        Rejected{"/upload?format=Novel&series=S&volume=.", epub, 400,
                 "Volume Should Be a Single Folder Name"},
        Rejected{"/upload?format=Novel&series=a/b&volume=V", epub, 400,
                 "Series Should Be a Single Folder Name"},
        Rejected{"/upload?format=Novel&series=a%2Fb&volume=V", epub, 400,
                 "Series Should Be a Single Folder Name"},
        Rejected{"/upload?format=Novel&series=S&volume=a%00b", epub, 400,
                 "Volume Should Be a Single Folder Name"}));

TEST(InterpretRequest, LogsEveryPieceAndWarnsAboutUnknownKeys) {
    App app = library_app();
    auto result =
        interpret_request("/upload?format=Novel&lang=en&series=S&volume=V%201&", epub, app);
    ASSERT_TRUE(std::holds_alternative<FilePath>(result));
    EXPECT_EQ(entries(app, LogLevel::Info),
              (std::vector<std::string>{"[INFO] Parsing Parameter Key-Value Pair 'format=Novel'",
                                        "[INFO] Parsing Parameter Key-Value Pair 'lang=en'",
                                        "[INFO] Parsing Parameter Key-Value Pair 'series=S'",
                                        "[INFO] Parsing Parameter Key-Value Pair 'volume=V%201'",
                                        "[INFO] Parsing Parameter Key-Value Pair ''"}));
    EXPECT_EQ(entries(app, LogLevel::Warn),
              (std::vector<std::string>{"[WARN] Parameter lang is not known and will be ignored",
                                        "[WARN] Parameter  is not known and will be ignored"}));
}

TEST(InterpretRequest, KeepsEntriesOfPiecesReadBeforeARejection) {
    App app = library_app();
    auto result = interpret_request("/upload?lang=en&format=Bogus&series=S", epub, app);
    ASSERT_TRUE(std::holds_alternative<Rejection>(result));
    EXPECT_EQ(entries(app, LogLevel::Info),
              (std::vector<std::string>{"[INFO] Parsing Parameter Key-Value Pair 'lang=en'",
                                        "[INFO] Parsing Parameter Key-Value Pair 'format=Bogus'"}));
    EXPECT_EQ(entries(app, LogLevel::Warn).size(), 1u);
}

TEST(InterpretRequest, AnEmptyQueryIsOneEmptyPiece) {
    App app = library_app();
    auto result = interpret_request("/upload?", epub, app);
    ASSERT_TRUE(std::holds_alternative<Rejection>(result));
    EXPECT_EQ(std::get<Rejection>(result).message, "Format Should Have Been Provided");
    EXPECT_EQ(entries(app, LogLevel::Info),
              std::vector<std::string>{"[INFO] Parsing Parameter Key-Value Pair ''"});
    EXPECT_EQ(entries(app, LogLevel::Warn),
              std::vector<std::string>{"[WARN] Parameter  is not known and will be ignored"});
}

}  // namespace
}  // namespace bookdrop
