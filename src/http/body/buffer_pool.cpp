#include "http/body/buffer_pool.hpp"

#include <malloc.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "http/body/body_budget.hpp"

namespace bookdrop::http {
namespace {

using Storage = std::unique_ptr<char[]>;

struct Stock {
    std::mutex mutex;
    std::array<std::vector<Storage>, 3> free_lists;
    std::size_t free_bytes = 0;
    std::size_t out = 0;
    // Buffers were freed since the allocator last gave its free pages back.
    bool trim_due = false;

    std::vector<Storage>& list(std::size_t capacity) {
        if (capacity == BufferPool::smallest) return free_lists[0];
        return capacity == BufferPool::medium ? free_lists[1] : free_lists[2];
    }
};

Stock& stock() {
    static Stock* const shared = new Stock;
    return *shared;
}

}  // namespace

std::size_t BufferPool::capacity_for(std::size_t wanted) {
    if (wanted <= smallest) return smallest;
    return wanted <= medium ? medium : largest;
}

BufferPool::Buffer BufferPool::take(std::size_t wanted) {
    const std::size_t capacity = capacity_for(wanted);
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    ++s.out;
    auto& free = s.list(capacity);
    if (free.empty()) return Buffer(std::make_unique_for_overwrite<char[]>(capacity), capacity);
    Storage storage = std::move(free.back());
    free.pop_back();
    s.free_bytes -= capacity;
    return Buffer(std::move(storage), capacity);
}

BufferPool::Buffer::Buffer(Buffer&& other) noexcept
    : storage_(std::move(other.storage_)), capacity_(std::exchange(other.capacity_, 0)) {}

BufferPool::Buffer& BufferPool::Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        reset();
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void BufferPool::Buffer::reset() {
    if (!storage_) return;
    Stock& s = stock();
    bool trim = false;
    {
        std::lock_guard lock(s.mutex);
        --s.out;
        if (s.free_bytes + capacity_ <= BodyBudget::shared_bytes) {
            s.list(capacity_).push_back(std::move(storage_));
            s.free_bytes += capacity_;
        } else {
            storage_.reset();
            s.trim_due = true;
        }
        // Only once the burst is over: trimming walks the heap, and pages freed mid-burst would
        // be taken again at once.
        trim = s.out == 0 && std::exchange(s.trim_due, false);
    }
    storage_.reset();
    capacity_ = 0;
    if (trim) malloc_trim(0);
}

}  // namespace bookdrop::http
