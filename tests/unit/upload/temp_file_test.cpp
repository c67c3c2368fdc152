// The file an upload is written to: unnamed where the file system allows, a hidden ".part" name
// where it does not, and in both cases nothing left beside the target after a commit or discard.
#include "upload/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "upload/library_file_mode.hpp"
#include "upload/named_temp_files.hpp"

namespace bookdrop {
namespace {

namespace fs = std::filesystem;
using Naming = TempFile::Naming;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_all(int fd, std::string_view bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

class TempFileTest : public ::testing::TestWithParam<Naming> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bookdrop-temp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path folder_;
};

TEST_P(TempFileTest, NobodyElseCanReadTheFileUntilItIsCommitted) {
    const mode_t umask_before = ::umask(027);
    const fs::path target = folder_ / "V.epub";
    for (const bool replacing : {false, true}) {
        auto file = TempFile::create(folder_.string(), GetParam());
        ASSERT_TRUE(file) << file.error().message();
        struct stat status {};
        ASSERT_EQ(::fstat(file->fd(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_FALSE(file->commit(target.string()));
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, library_file_mode()) << replacing;
    }
    ::umask(umask_before);
    // Read once, from the umask the process had when it first asked.
    EXPECT_EQ(library_file_mode() & 0600, 0600u);
}

TEST_P(TempFileTest, CommitPutsTheFileAtTheTargetFirstOrReplacing) {
    const fs::path target = folder_ / "V.epub";
    for (const std::string content : {"first upload", "second"}) {
        auto file = TempFile::create(folder_.string(), GetParam());
        ASSERT_TRUE(file) << file.error().message();
        write_all(file->fd(), content);
        ASSERT_FALSE(file->commit(target.string()));
        EXPECT_EQ(read_file(target), content);
        EXPECT_EQ(names(), std::vector<std::string>{"V.epub"});
    }
}

TEST_P(TempFileTest, DiscardAndDestructionLeaveNothing) {
    {
        auto file = TempFile::create(folder_.string(), GetParam());
        ASSERT_TRUE(file);
        write_all(file->fd(), "half");
        EXPECT_EQ(file->named(), GetParam() == Naming::named);
        EXPECT_EQ(names().size(), file->named() ? 1u : 0u);
        file->discard();
        EXPECT_TRUE(names().empty());
    }
    {
        auto file = TempFile::create(folder_.string(), GetParam());
        ASSERT_TRUE(file);
    }
    EXPECT_TRUE(names().empty());
}

INSTANTIATE_TEST_SUITE_P(Naming, TempFileTest,
                         ::testing::Values(Naming::unnamed_where_possible, Naming::named),
                         [](const auto& info) {
                             return info.param == Naming::named ? "named" : "unnamed";
                         });

TEST_F(TempFileTest, ANamedFileIsHiddenAndEndsInPart) {
    auto file = TempFile::create(folder_.string(), Naming::named);
    ASSERT_TRUE(file);
    const auto listed = names();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size(), 1 + 32 + 5u);
    EXPECT_EQ(listed[0].front(), '.');
    EXPECT_TRUE(listed[0].ends_with(".part"));
}

// What a termination signal runs: every named file in progress goes, and none can be made after.
// In a child process, because the removal is for good.
TEST_F(TempFileTest, RemovingAllNamedFilesLeavesNothingAndRefusesMore) {
    const std::string folder = folder_.string();
    EXPECT_EXIT(
        {
            auto a = TempFile::create(folder, Naming::named);
            auto b = TempFile::create(folder, Naming::named);
            if (!a || !b || std::distance(fs::directory_iterator(folder), {}) != 2) std::_Exit(2);
            named_temp_files::remove_all();
            if (std::distance(fs::directory_iterator(folder), {}) != 0) std::_Exit(3);
            auto c = TempFile::create(folder, Naming::named);
            std::_Exit(!c && c.error().value() == ECANCELED ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bookdrop
