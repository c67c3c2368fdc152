// The front end's sink under systemd: each record becomes one journal entry sent to journald's
// native-protocol datagram socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "journal/unique_fd.hpp"
#include "logging/log_record.hpp"

namespace bookdrop {

inline constexpr std::string_view journal_socket_path = "/run/systemd/journal/socket";

class JournalLogger final : public LogSink {
public:
    // Fails when no socket can be opened or nothing accepts the empty probe datagram at
    // socket_path, which is what happens when no journal is running.
    static boost::system::result<std::unique_ptr<JournalLogger>> create(
        std::string_view socket_path = journal_socket_path);

    // Safe from any number of threads: nothing is shared but the socket and constant data. An entry
    // that cannot be delivered is lost without a word.
    void write(const LogRecord& record) noexcept override;

    const std::string& identifier() const { return identifier_; }

private:
    JournalLogger(UniqueFd socket, const sockaddr_un& address, std::string identifier);

    void send_through_memory_file(const std::string& entry) const;

    UniqueFd socket_;
    sockaddr_un address_;
    std::string identifier_;
    pid_t pid_;
};

}  // namespace bookdrop
