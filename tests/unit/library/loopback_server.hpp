// A scripted HTTP/1.1 peer on 127.0.0.1 for client tests: records every request as received and
// answers each with what the test's function returns (nothing: keep silent until the client
// goes away). Connections are served one after another, with keep-alive unless the answer says
// "Connection: close".
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bookdrop::testing_support {

class LoopbackServer {
  public:
    using Answer = std::function<std::string(const std::string& request)>;

    explicit LoopbackServer(Answer answer);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& path) const;
    std::vector<std::string> requests() const;
    // False if fewer than count requests arrived within ten seconds.
    bool wait_for_requests(std::size_t count) const;

  private:
    void serve();
    void serve_connection(int fd);

    Answer answer_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace bookdrop::testing_support
