#include "runtime/blocking_pool.hpp"

namespace bookdrop {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_.size() >= max_threads_) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    threads_.emplace_back([this] { work(); });
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

BlockingPool& BlockingPool::shared() {
    // Never destroyed: pool threads may still be finishing work while static destructors run.
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace bookdrop
