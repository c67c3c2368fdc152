// Threads for blocking file-system and client work, so the event loop's workers never wait on a
// disk. Threads are started on demand up to a cap and stay for the life of the pool.
//
// Every upload hands a task or two to this pool, so a hand-off has to be cheap: an idle thread is
// given its task directly and woken through a semaphore of its own (one futex call each way),
// and the thread idle for the shortest time goes first, so a few warm threads do most of the
// work. A condition variable shared by all threads cost several futex calls per task, most of
// them from re-taking the mutex after every wake-up.
#pragma once

#include <semaphore.h>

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
    // Runs what was posted before it, then stops the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> task);

    // The pool that run_blocking uses by default; created on first use.
    static BlockingPool& shared();

private:
    struct Idle;
    void work();

    const std::size_t max_threads_;
    std::mutex mutex_;
    // Tasks no idle thread was there to take.
    std::deque<std::function<void()>> tasks_;
    // Last in, first out.
    std::vector<Idle*> idle_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace bookdrop
