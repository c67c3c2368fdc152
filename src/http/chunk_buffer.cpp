#include "http/chunk_buffer.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace bookdrop::http {
namespace {

namespace asio = boost::asio;
using Storage = std::unique_ptr<char[]>;

struct Waiter {
    std::size_t capacity;
    std::function<void(Storage)> resume;
};

std::size_t capacity_for(std::size_t wanted) {
    return wanted <= ChunkBuffer::small_size ? ChunkBuffer::small_size : ChunkBuffer::size;
}

struct Stock {
    std::mutex mutex;
    // Buffers nobody holds, by size; never more than were ever held at once.
    std::vector<Storage> free_small;
    std::vector<Storage> free_full;
    std::size_t budgeted_out = 0;
    // Connections waiting for room in the budget, first come first served.
    std::deque<Waiter> waiters;

    std::vector<Storage>& free_list(std::size_t capacity) {
        return capacity == ChunkBuffer::small_size ? free_small : free_full;
    }

    Storage pop_free(std::size_t capacity) {
        auto& list = free_list(capacity);
        if (list.empty()) return std::make_unique_for_overwrite<char[]>(capacity);
        auto storage = std::move(list.back());
        list.pop_back();
        return storage;
    }

    // With the mutex held: a buffer if nobody waits and the budget has room for it, else none.
    Storage take_within_budget(std::size_t capacity) {
        if (!waiters.empty() || budgeted_out + capacity > ChunkBuffer::budget) return nullptr;
        budgeted_out += capacity;
        return pop_free(capacity);
    }
};

Stock& stock() {
    static Stock* const shared = new Stock;
    return *shared;
}

// Resumes the waiting coroutine on its own executor with the buffer handed to it.
template <class Token>
auto wait_for_buffer(std::size_t capacity, Token&& token) {
    return asio::async_initiate<Token, void(Storage)>(
        [capacity](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared, work](Storage storage) mutable {
                asio::post(work.get_executor(), [shared, storage = std::move(storage)]() mutable {
                    (*shared)(std::move(storage));
                });
                work.reset();
            };
            // Looked at again under the lock: buffers may have come back since take() looked.
            Stock& s = stock();
            std::unique_lock lock(s.mutex);
            if (auto storage = s.take_within_budget(capacity)) {
                lock.unlock();
                resume(std::move(storage));
                return;
            }
            s.waiters.push_back(Waiter{capacity, std::move(resume)});
        },
        token);
}

}  // namespace

asio::awaitable<ChunkBuffer> ChunkBuffer::take(std::size_t wanted) {
    const std::size_t capacity = capacity_for(wanted);
    Stock& s = stock();
    {
        std::lock_guard lock(s.mutex);
        if (auto storage = s.take_within_budget(capacity)) {
            co_return ChunkBuffer(std::move(storage), capacity, true);
        }
    }
    co_return ChunkBuffer(co_await wait_for_buffer(capacity, asio::use_awaitable), capacity, true);
}

ChunkBuffer ChunkBuffer::take_unbudgeted() {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    return ChunkBuffer(s.pop_free(size), size, false);
}

ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      budgeted_(other.budgeted_) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
    if (this != &other) {
        give_back();
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
        budgeted_ = other.budgeted_;
    }
    return *this;
}

ChunkBuffer::~ChunkBuffer() { give_back(); }

void ChunkBuffer::give_back() {
    if (!storage_) return;
    Stock& s = stock();
    std::vector<std::pair<std::function<void(Storage)>, Storage>> served;
    {
        std::lock_guard lock(s.mutex);
        s.free_list(capacity_).push_back(std::move(storage_));
        if (!budgeted_) return;
        s.budgeted_out -= capacity_;
        // In turn: a large buffer waited for is not overtaken by small ones that would fit.
        while (!s.waiters.empty() &&
               s.budgeted_out + s.waiters.front().capacity <= ChunkBuffer::budget) {
            Waiter next = std::move(s.waiters.front());
            s.waiters.pop_front();
            s.budgeted_out += next.capacity;
            served.emplace_back(std::move(next.resume), s.pop_free(next.capacity));
        }
    }
    for (auto& [resume, storage] : served) resume(std::move(storage));
}

}  // namespace bookdrop::http
