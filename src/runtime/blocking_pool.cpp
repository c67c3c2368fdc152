#include "runtime/blocking_pool.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "logging/front_end.hpp"

namespace bookdrop {

// A thread waiting for work, and the task it is handed.
struct BlockingPool::Idle {
    Idle() { ::sem_init(&wake, 0, 0); }
    ~Idle() { ::sem_destroy(&wake); }

    void wait() {
        while (::sem_wait(&wake) != 0) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "sem_wait");
        }
    }

    sem_t wake;
    // Empty when woken only to stop.
    std::function<void()> task;
};

namespace {

std::thread start_std_thread(std::function<void()> loop) { return std::thread(std::move(loop)); }

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStarter start_thread)
    : max_threads_(max_threads),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_std_thread)) {
    threads_.reserve(max_threads_);
}

BlockingPool::~BlockingPool() {
    std::vector<Idle*> idle;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        idle.swap(idle_);
    }
    for (Idle* waiting : idle) ::sem_post(&waiting->wake);
    for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
        Idle* taker = idle_.back();
        idle_.pop_back();
        taker->task = std::move(task);
        lock.unlock();
        ::sem_post(&taker->wake);
        return;
    }
    // A new thread takes its first task from the queue once this post lets go of the mutex.
    if (threads_.size() < max_threads_) try_to_add_thread();
    tasks_.push_back(std::move(task));
}

void BlockingPool::try_to_add_thread() {
    try {
        threads_.push_back(start_thread_([this] { work(); }));
        start_failing_ = false;
    } catch (const std::system_error& error) {
        if (!start_failing_) {
            front_end::platform(LogLevel::Error, "bookdrop::runtime",
                                "cannot start a thread for file work (" +
                                    std::to_string(threads_.size()) +
                                    " running; tasks wait for them): " + error.what());
        }
        start_failing_ = true;
    }
}

void BlockingPool::work() {
    Idle self;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        } else if (stopping_) {
            return;
        } else {
            idle_.push_back(&self);
            lock.unlock();
            self.wait();
            if (self.task) std::exchange(self.task, {})();
        }
        lock.lock();
    }
}

BlockingPool& BlockingPool::shared() {
    // Never destroyed: pool threads may still be finishing work while static destructors run.
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace bookdrop
