#include "http/body/buffer_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <utility>
#include <vector>

#include "http/body/body_budget.hpp"

namespace bookdrop::http {
namespace {

constexpr std::size_t classes = std::bit_width(BufferPool::largest / BufferPool::smallest);

struct Stock {
    std::mutex mutex;
    std::array<std::vector<std::unique_ptr<char[]>>, classes> free;
    std::size_t free_bytes = 0;
    std::size_t out = 0;
    // Buffers were freed since the allocator last gave its free pages back.
    bool trim_due = false;

    auto& list(std::size_t capacity) {
        return free[std::bit_width(capacity / BufferPool::smallest) - 1];
    }
};

Stock& stock() {
    static Stock* const shared = new Stock;
    return *shared;
}

}  // namespace

std::size_t BufferPool::capacity_for(std::size_t wanted) {
    return std::bit_ceil(std::clamp(wanted, smallest, largest));
}

BufferPool::Buffer BufferPool::take(std::size_t wanted) {
    Buffer buffer;
    buffer.capacity_ = capacity_for(wanted);
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    ++s.out;
    auto& free = s.list(buffer.capacity_);
    if (free.empty()) {
        buffer.storage_ = std::make_unique_for_overwrite<char[]>(buffer.capacity_);
    } else {
        buffer.storage_ = std::move(free.back());
        free.pop_back();
        s.free_bytes -= buffer.capacity_;
    }
    return buffer;
}

BufferPool::Buffer& BufferPool::Buffer::operator=(Buffer&& other) noexcept {
    reset();
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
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
            s.trim_due = true;
        }
        trim = s.out == 0;
    }
    storage_.reset();
    capacity_ = 0;
    if (trim) trim_after_burst();
}

void BufferPool::trim_after_burst() {
    // Only once no buffer and no credit is out: trimming walks the whole heap and has every page
    // it frees unmapped from all threads, and pages freed while uploads still trickle in would be
    // taken again at once.
    if (BodyBudget::process().granted() > 0) return;
    Stock& s = stock();
    {
        std::lock_guard lock(s.mutex);
        if (s.out > 0 || !std::exchange(s.trim_due, false)) return;
    }
    malloc_trim(0);
}

}  // namespace bookdrop::http
