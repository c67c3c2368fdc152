// Threads for blocking file-system and client work, so the event loop's workers never wait on a
// disk. Threads are started on demand up to a cap and stay for the life of the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bookdrop {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> task);

    // The pool that run_blocking uses by default; created on first use.
    static BlockingPool& shared();

private:
    void work();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace bookdrop
