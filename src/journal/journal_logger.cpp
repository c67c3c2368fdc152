#include "journal/journal_logger.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/executable_identifier.hpp"
#include "journal/journal_entry.hpp"

namespace bookdrop {
namespace {

boost::system::error_code last_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}

bool write_whole(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t result = ::write(fd, data.data() + written, data.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

}  // namespace

boost::system::result<std::unique_ptr<JournalLogger>> JournalLogger::create(
    std::string_view socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(address.sun_path)) {
        return boost::system::error_code(ENAMETOOLONG, boost::system::system_category());
    }
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return last_error();
    // An empty datagram is ignored by journald but still tells us whether anyone is listening.
    if (::sendto(socket.get(), nullptr, 0, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        return last_error();
    }
    return std::unique_ptr<JournalLogger>(
        new JournalLogger(std::move(socket), address, executable_identifier()));
}

JournalLogger::JournalLogger(UniqueFd socket, const sockaddr_un& address, std::string identifier)
    : socket_(std::move(socket)),
      address_(address),
      identifier_(std::move(identifier)),
      pid_(::getpid()) {}

void JournalLogger::write(const LogRecord& record) noexcept {
    try {
        const std::string entry = encode_journal_entry(record, identifier_, pid_);
        if (::sendto(socket_.get(), entry.data(), entry.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) < 0 &&
            errno == EMSGSIZE) {
            send_through_memory_file(entry);
        }
    } catch (...) {
        // Only allocation can throw here; like every other failure it costs just this entry.
    }
}

// journald's way for entries larger than a datagram: it reads the entry from a sealed memory file
// whose descriptor arrives as ancillary data of an empty datagram; the seals guarantee it that the
// content cannot change under its feet.
void JournalLogger::send_through_memory_file(const std::string& entry) const {
    const UniqueFd file(::memfd_create("journal-entry", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    if (!file || !write_whole(file.get(), entry)) return;
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) <
        0) {
        return;
    }

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&address_);
    message.msg_namelen = sizeof(address_);
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int descriptor = file.get();
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(descriptor));
    ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
}

}  // namespace bookdrop
