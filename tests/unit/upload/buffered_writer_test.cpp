#include "upload/buffered_writer.hpp"

#include <sys/mman.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace bookdrop {
namespace {

// An anonymous file to write into and read back.
class FileContent {
public:
    FileContent() : fd_(::memfd_create("buffered-writer", MFD_CLOEXEC)) {}
    ~FileContent() { ::close(fd_); }
    int fd() const { return fd_; }
    std::string read() const {
        std::string content(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd_, content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        return content;
    }

private:
    int fd_;
};

TEST(BufferedWriter, GathersSmallWritesAndKeepsOrderAroundLargeOnes) {
    FileContent file;
    BufferedWriter writer(file.fd());
    const std::string large(BufferedWriter::capacity, 'L');
    const std::string almost(BufferedWriter::capacity - 1, 'a');

    ASSERT_FALSE(writer.write("ab"));
    EXPECT_EQ(file.read(), "");
    EXPECT_TRUE(writer.pending());

    // A write as large as the buffer goes through at once, after what was held.
    ASSERT_FALSE(writer.write(large));
    EXPECT_EQ(file.read(), "ab" + large);
    EXPECT_FALSE(writer.pending());

    // Filling past the buffer sends out what was held first.
    ASSERT_FALSE(writer.write(almost));
    ASSERT_FALSE(writer.write("zz"));
    EXPECT_EQ(file.read(), "ab" + large + almost);

    ASSERT_FALSE(writer.flush());
    EXPECT_EQ(file.read(), "ab" + large + almost + "zz");
    EXPECT_FALSE(writer.pending());
}

TEST(BufferedWriter, ReportsTheFilesError) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    BufferedWriter writer(pipe_fds[0]);
    ASSERT_FALSE(writer.write("x"));
    EXPECT_EQ(writer.flush(), boost::system::error_code(EBADF, boost::system::system_category()));
    ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace bookdrop
