#include "config/app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "config/startup_error.hpp"
#include "scoped_env.hpp"

namespace bookdrop {
namespace {

using test::ScopedEnv;

using Setting = std::optional<std::string>;

// Holds the four directory settings at the given values (unset by default) for the test's lifetime.
class DirectorySettings {
public:
    explicit DirectorySettings(Setting root, Setting novel = {}, Setting manga = {},
                               Setting hentai = {})
        : root_("ROOT_DIRECTORY", root),
          novel_("NOVEL_DIRECTORY", novel),
          manga_("MANGA_DIRECTORY", manga),
          hentai_("HENTAI_DIRECTORY", hentai) {}

private:
    ScopedEnv root_, novel_, manga_, hentai_;
};

std::vector<std::string> messages(const Logging& logging, LogLevel level) {
    std::vector<std::string> texts;
    for (const LogEvent& event : logging.lists.at(level)) texts.push_back(event.message);
    return texts;
}

using Directories = std::unordered_map<std::string, std::string>;

TEST(InitDirectories, RootAloneGivesTheDefaultsAndThreeErrors) {
    DirectorySettings settings("/srv/library");
    App app;
    app.init_directories();
    EXPECT_EQ(app.directories, (Directories{{"Novel", "/srv/library/novels"},
                                            {"Manga", "/srv/library/manga"},
                                            {"Hentai", "/srv/library/hentai"}}));
    EXPECT_EQ(messages(app.logging, LogLevel::Info),
              std::vector<std::string>{"[INFO] ROOT_DIRECTORY set to '/srv/library'"});
    const std::string unset = " not set: environment variable not found. Defaulting to '";
    EXPECT_EQ(messages(app.logging, LogLevel::Error),
              (std::vector<std::string>{
                  "[ERROR] NOVEL_DIRECTORY" + unset + "/srv/library/novels'.",
                  "[ERROR] MANGA_DIRECTORY" + unset + "/srv/library/manga'.",
                  "[ERROR] HENTAI_DIRECTORY" + unset + "/srv/library/hentai'."}));
    EXPECT_EQ(app.directories.count("novel") + app.directories.count("NOVEL"), 0u);
}

TEST(InitDirectories, SetDirectoriesAreJoinedAsText) {
    DirectorySettings settings("/srv/library/", "ln", "", "/h");
    App app;
    app.init_directories();
    EXPECT_EQ(app.directories, (Directories{{"Novel", "/srv/library//ln"},
                                            {"Manga", "/srv/library//"},
                                            {"Hentai", "/srv/library///h"}}));
    EXPECT_EQ(messages(app.logging, LogLevel::Info),
              (std::vector<std::string>{"[INFO] ROOT_DIRECTORY set to '/srv/library/'",
                                        "[INFO] NOVEL_DIRECTORY set to '/srv/library//ln'",
                                        "[INFO] MANGA_DIRECTORY set to '/srv/library//'",
                                        "[INFO] HENTAI_DIRECTORY set to '/srv/library///h'"}));
    EXPECT_TRUE(app.logging.lists.at(LogLevel::Error).empty());
}

TEST(InitDirectories, EmptyRootGivesRootedDefaults) {
    DirectorySettings settings("");
    App app;
    app.init_directories();
    EXPECT_EQ(app.directories,
              (Directories{{"Novel", "/novels"}, {"Manga", "/manga"}, {"Hentai", "/hentai"}}));
    EXPECT_EQ(messages(app.logging, LogLevel::Info),
              std::vector<std::string>{"[INFO] ROOT_DIRECTORY set to ''"});
}

TEST(InitDirectories, MissingRootStopsStartUpBeforeReadingTheRest) {
    struct Case {
        Setting root;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "ROOT_DIRECTORY not set: environment variable not found. Aborting."},
        {"\xFF", "ROOT_DIRECTORY not set: environment variable was not valid unicode: \"\\xFF\". "
                 "Aborting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DirectorySettings settings(c.root, "ln");
        App app;
        try {
            app.init_directories();
            ADD_FAILURE() << "init_directories returned";
        } catch (const StartupError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(messages(app.logging, LogLevel::Error),
                  std::vector<std::string>{"[ERROR] " + c.message});
        EXPECT_TRUE(app.logging.lists.at(LogLevel::Info).empty());
        EXPECT_TRUE(app.directories.empty());
    }
}

}  // namespace
}  // namespace bookdrop
