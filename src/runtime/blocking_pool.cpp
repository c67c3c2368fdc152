#include "runtime/blocking_pool.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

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

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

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
    tasks_.push_back(std::move(task));
    if (threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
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
