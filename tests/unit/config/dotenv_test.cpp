#include "config/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "scoped_env.hpp"
#include "temp_tree.hpp"

namespace bookdrop {
namespace {

using test::ScopedEnv;
using test::ScopedWorkingDirectory;
using test::TempTree;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool any_dotenv_above(const std::filesystem::path& directory) {
    for (auto dir = directory;; dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / ".env")) return true;
        if (dir == dir.parent_path()) return false;
    }
}

TEST(DotenvSearch, TakesTheNearestRegularFileUpwards) {
    TempTree tree;
    auto parent_file = tree.file("a/.env", "");
    auto nested = tree.directory("a/b/c");
    tree.directory("a/b/.env");  // a directory of that name is passed over

    auto found = find_dotenv(nested);
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(*found, parent_file);

    auto own_file = tree.file("a/b/c/.env", "");
    found = find_dotenv(nested);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, own_file);
}

TEST(DotenvSearch, UnreadableCandidateEndsTheSearch) {
    TempTree tree;
    tree.file(".env", "");
    auto nested = tree.directory("a");
    std::filesystem::create_symlink(".env", nested / ".env");  // a loop: stat fails with ELOOP

    auto found = find_dotenv(nested);
    ASSERT_FALSE(found) << "found " << *found;
    EXPECT_EQ(found.error().kind, DotenvError::Kind::Io);
    EXPECT_NE(found.error().describe().find((nested / ".env").string()), std::string::npos);
}

TEST(DotenvSearch, NothingUpToTheRootIsNotFound) {
    TempTree tree;
    auto nested = tree.directory("x/y");
    if (any_dotenv_above(nested)) GTEST_SKIP() << "this machine has a .env above " << nested;

    auto found = find_dotenv(nested);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, DotenvError::Kind::NotFound);
    EXPECT_EQ(found.error().message, "path not found");
    EXPECT_NE(found.error().describe().find("not found"), std::string::npos);
    EXPECT_NE(found.error().describe().find("path not found"), std::string::npos);
}

TEST(DotenvLoad, SearchesFromTheWorkingDirectory) {
    TempTree tree;
    auto file = tree.file(".env", "BOOKDROP_T_CWD=parent\n");
    ScopedEnv cleared("BOOKDROP_T_CWD", std::nullopt);
    ScopedWorkingDirectory inside(tree.directory("a/b"));

    auto loaded = load_dotenv();
    ASSERT_TRUE(loaded) << loaded.error().describe();
    EXPECT_EQ(*loaded, file);
    EXPECT_EQ(env("BOOKDROP_T_CWD"), "parent");
}

TEST(DotenvLoad, EnvironmentAndFirstOccurrenceWin) {
    TempTree tree;
    auto file = tree.file(".env",
                          "# settings\r\n"
                          "BOOKDROP_T_A=1\r\n"
                          "BOOKDROP_T_A=2\n"
                          "BOOKDROP_T_B=${BOOKDROP_T_A}x\n"
                          "BOOKDROP_T_SET='from file'\n"
                          "BOOKDROP_T_C=${BOOKDROP_T_SET}\n"
                          "BOOKDROP_T_BAD=\"from file\"\n"
                          "BOOKDROP_T_LAST=no-newline");
    ScopedEnv a("BOOKDROP_T_A", std::nullopt);
    ScopedEnv b("BOOKDROP_T_B", std::nullopt);
    ScopedEnv c("BOOKDROP_T_C", std::nullopt);
    ScopedEnv last("BOOKDROP_T_LAST", std::nullopt);
    ScopedEnv set("BOOKDROP_T_SET", "from environment");
    ScopedEnv bad("BOOKDROP_T_BAD", "not \xFF UTF-8");

    auto loaded = load_dotenv_file(file);
    ASSERT_TRUE(loaded) << loaded.error().describe();
    EXPECT_EQ(env("BOOKDROP_T_A"), "1");
    EXPECT_EQ(env("BOOKDROP_T_B"), "1x");
    EXPECT_EQ(env("BOOKDROP_T_SET"), "from environment");
    EXPECT_EQ(env("BOOKDROP_T_C"), "from environment");
    EXPECT_EQ(env("BOOKDROP_T_BAD"), "from file");
    EXPECT_EQ(env("BOOKDROP_T_LAST"), "no-newline");
}

TEST(DotenvLoad, FirstBadLineStopsWithEarlierLinesApplied) {
    TempTree tree;
    auto file = tree.file(".env", "BOOKDROP_T_A=1\nBOOKDROP_T_B=1 2\nBOOKDROP_T_C=3\n");
    ScopedEnv a("BOOKDROP_T_A", std::nullopt);
    ScopedEnv b("BOOKDROP_T_B", std::nullopt);
    ScopedEnv c("BOOKDROP_T_C", std::nullopt);

    auto loaded = load_dotenv_file(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DotenvError::Kind::Parse);
    const std::string description = loaded.error().describe();
    EXPECT_NE(description.find("'1 2'"), std::string::npos) << description;
    EXPECT_NE(description.find("index 2"), std::string::npos) << description;
    EXPECT_NE(description.find("line 2"), std::string::npos) << description;
    EXPECT_EQ(env("BOOKDROP_T_A"), "1");
    EXPECT_EQ(env("BOOKDROP_T_B"), std::nullopt);
    EXPECT_EQ(env("BOOKDROP_T_C"), std::nullopt);
}

struct SecretLine {
    std::string line;
    std::string names;
};

class DotenvSecretLine : public ::testing::TestWithParam<SecretLine> {};

// The message goes to standard error and from there to the journal: for a setting whose name
// marks a secret it names the line, the variable and the position, never the text.
TEST_P(DotenvSecretLine, FailsWithoutShowingTheValue) {
    TempTree tree;
    auto file = tree.file(".env", "BOOKDROP_T_FIRST=1\n" + GetParam().line + "\n");
    ScopedEnv first("BOOKDROP_T_FIRST", std::nullopt);
    auto loaded = load_dotenv_file(file);
    ASSERT_FALSE(loaded);
    const std::string description = loaded.error().describe();
    EXPECT_EQ(description.find("s3cr3t"), std::string::npos) << description;
    EXPECT_NE(description.find("line 2 of '"), std::string::npos) << description;
    EXPECT_NE(description.find(GetParam().names), std::string::npos) << description;
}

INSTANTIATE_TEST_SUITE_P(
    Dotenv, DotenvSecretLine,
    ::testing::Values(
        SecretLine{"KAVITA_API_KEY=\"s3cr3t", "index 7 of the value of KAVITA_API_KEY"},
        SecretLine{"export DB_PASSWORD=s3cr3t x", "index 7 of the value of DB_PASSWORD"},
        SecretLine{"  GITHUB_TOKEN s3cr3t", "expected '=' at index 15 of the line of GITHUB_TOKEN"},
        SecretLine{"kavita-api-key=s3cr3t", "index 6 of the line of kavita-api-key"},
        SecretLine{"My_Secret=\\q s3cr3t", "unknown escape at index 1 of the value of My_Secret"}));

TEST(DotenvLoad, NameErrorsNameTheWholeLine) {
    TempTree tree;
    auto file = tree.file(".env", "  9LIVES=1\n");
    auto loaded = load_dotenv_file(file);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().describe().find("index 2 of '  9LIVES=1'"), std::string::npos)
        << loaded.error().describe();
}

TEST(DotenvLoad, InvalidUtf8IsAReadError) {
    TempTree tree;
    auto file = tree.file(".env", "BOOKDROP_T_A=1\nBOOKDROP_T_B=\xC3\x28\n");
    ScopedEnv a("BOOKDROP_T_A", std::nullopt);
    ScopedEnv b("BOOKDROP_T_B", std::nullopt);

    auto loaded = load_dotenv_file(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DotenvError::Kind::Io);
    EXPECT_NE(loaded.error().describe().find("line 2"), std::string::npos);
    EXPECT_EQ(env("BOOKDROP_T_A"), "1");
    EXPECT_EQ(env("BOOKDROP_T_B"), std::nullopt);
}

TEST(DotenvLoad, UnopenableFileIsAnIoError) {
    TempTree tree;
    auto loaded = load_dotenv_file(tree.root() / "missing" / ".env");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DotenvError::Kind::Io);
    EXPECT_NE(loaded.error().describe().find("No such file or directory"), std::string::npos)
        << loaded.error().describe();
}

}  // namespace
}  // namespace bookdrop
