#include "library/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace bookdrop::testing_support {
namespace {

// Waits for the socket to become readable; false on a short time-out so loops can check whether
// to stop.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 100) > 0;
}

std::size_t content_length(const std::string& head) {
    std::string lower;
    for (const char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
}

}  // namespace

LoopbackServer::LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool LoopbackServer::wait_for_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return requests_.size() >= count; });
}

void LoopbackServer::serve() {
    while (!stopping_) {
        if (!readable(listener_)) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_connection(fd);
        ::close(fd);
    }
}

void LoopbackServer::serve_connection(int fd) {
    std::string pending;
    char buffer[4096];
    while (!stopping_) {
        const auto head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos &&
            pending.size() >= head_end + 4 + content_length(pending.substr(0, head_end + 2))) {
            const std::size_t size = head_end + 4 + content_length(pending.substr(0, head_end + 2));
            const std::string request = pending.substr(0, size);
            pending.erase(0, size);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            arrived_.notify_all();
            const std::string reply = answer_(request);
            if (reply.empty()) {
                // Silent: hold the connection until the client gives up.
                while (!stopping_) {
                    if (readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
                }
                return;
            }
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(reply.size()))
                return;
            if (reply.find("\r\nConnection: close\r\n") != std::string::npos) return;
            continue;
        }
        if (!readable(fd)) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace bookdrop::testing_support
