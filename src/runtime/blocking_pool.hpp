// Threads for blocking file-system and client work, so the event loop's workers never wait on a
// disk. Threads are started on demand up to a cap and stay for the life of the pool.
//
// Every upload hands a task or two to this pool, so a hand-off has to be cheap: an idle thread is
// given its task directly and woken through a semaphore of its own (one futex call each way),
// and the thread idle for the shortest time goes first, so a few warm threads do most of the
// work. A condition variable shared by all threads cost several futex calls per task, most of
// them from re-taking the mutex after every wake-up.
//
// A thread that cannot be started (a TasksMax limit, say) is no failure of post(): the task waits
// in the queue for a thread already running, and the next post tries to start one again.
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
    // Starts a thread running the given loop; throws std::system_error when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    explicit BlockingPool(std::size_t max_threads = 512, ThreadStarter start_thread = {});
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
    // Called with mutex_ held, when no idle thread is there to take a task.
    void try_to_add_thread();

    const std::size_t max_threads_;
    const ThreadStarter start_thread_;
    std::mutex mutex_;
    // Tasks no idle thread was there to take.
    std::deque<std::function<void()>> tasks_;
    // Last in, first out.
    std::vector<Idle*> idle_;
    // Reserved to max_threads_, so adding a started thread never throws.
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    // Whether the last attempt to start a thread failed, so a run of failures is reported once.
    bool start_failing_ = false;
};

}  // namespace bookdrop
