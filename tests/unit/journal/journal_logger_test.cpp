#include "journal/journal_logger.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "journal/journal_entry.hpp"
#include "journal/unique_fd.hpp"

namespace bookdrop {
namespace {

// A stand-in for journald: a datagram socket of our own in a private temporary folder.
class FakeJournal {
public:
    FakeJournal() {
        std::string folder = (std::filesystem::temp_directory_path() / "journal-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = folder;
        path_ = (folder_ / "socket").string();
        socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
            0) {
            throw std::runtime_error("bind failed");
        }
    }
    ~FakeJournal() { std::filesystem::remove_all(folder_); }

    const std::string& path() const { return path_; }
    const std::filesystem::path& folder() const { return folder_; }

    struct Datagram {
        std::string data;
        std::vector<UniqueFd> descriptors;
    };

    // Everything the logger sends has been queued by the time its call returns, so an empty
    // queue here is a failure, never a reason to wait.
    Datagram receive() const {
        std::string buffer(64 * 1024, '\0');
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t length = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (length < 0) throw std::runtime_error(std::string("recvmsg: ") + std::strerror(errno));
        Datagram datagram{buffer.substr(0, static_cast<std::size_t>(length)), {}};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                datagram.descriptors.emplace_back(fd);
            }
        }
        return datagram;
    }

    bool empty() const {
        char byte;
        return ::recv(socket_.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
    }

private:
    std::filesystem::path folder_;
    std::string path_;
    UniqueFd socket_;
};

std::unique_ptr<JournalLogger> connected_logger(const FakeJournal& journal) {
    auto logger = JournalLogger::create(journal.path());
    if (!logger) throw std::runtime_error("create failed: " + logger.error().message());
    const auto probe = journal.receive();
    if (!probe.data.empty() || !probe.descriptors.empty()) throw std::runtime_error("odd probe");
    return std::move(*logger);
}

std::string read_all(int fd) {
    std::string content;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t length = ::pread(fd, buffer, sizeof(buffer), offset);
        if (length <= 0) return content;
        content.append(buffer, static_cast<std::size_t>(length));
        offset += length;
    }
}

// The sender's buffer size is what limits a local datagram, so an entry well past the default
// buffer is sure to be refused as too large.
std::size_t oversized_entry_length() {
    std::size_t send_buffer = 0;
    std::ifstream("/proc/sys/net/core/wmem_default") >> send_buffer;
    return std::max<std::size_t>(1 << 20, 2 * send_buffer);
}

TEST(JournalLogger, ProbesWithEmptyDatagramAndSendsEachEntryAsOneDatagram) {
    FakeJournal journal;
    auto logger = connected_logger(journal);
    const LogRecord record{LogLevel::Warn, "api_backend::logging", "api_backend::logging",
                           "src/logging/logging.cpp", 12, "[WARN] two\nlines", {}};

    logger->write(record);

    const auto datagram = journal.receive();
    EXPECT_EQ(datagram.data, encode_journal_entry(record, logger->identifier(), ::getpid()));
    EXPECT_TRUE(datagram.descriptors.empty());
    EXPECT_TRUE(journal.empty());
}

TEST(JournalLogger, IdentifierIsExecutableFileName) {
    FakeJournal journal;
    EXPECT_EQ(connected_logger(journal)->identifier(), "unit_journal");
}

TEST(JournalLogger, OversizedEntryArrivesWholeInSealedMemoryFile) {
    FakeJournal journal;
    auto logger = connected_logger(journal);
    const std::string message(oversized_entry_length(), 'x');
    const LogRecord record{LogLevel::Info, "bookdrop::http", "", "", std::nullopt, message, {}};

    logger->write(record);

    const auto datagram = journal.receive();
    EXPECT_TRUE(datagram.data.empty());
    ASSERT_EQ(datagram.descriptors.size(), 1u);
    const int file = datagram.descriptors.front().get();
    EXPECT_EQ(::fcntl(file, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    EXPECT_EQ(read_all(file), encode_journal_entry(record, logger->identifier(), ::getpid()));
    EXPECT_TRUE(journal.empty());
}

TEST(JournalLogger, CreateFailsWhenNothingListens) {
    FakeJournal journal;
    const auto missing = JournalLogger::create((journal.folder() / "absent").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);

    const auto too_long = JournalLogger::create(std::string(200, 'p'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().value(), ENAMETOOLONG);
}

}  // namespace
}  // namespace bookdrop
