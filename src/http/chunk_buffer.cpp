#include "http/chunk_buffer.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace bookdrop::http {
namespace {

namespace asio = boost::asio;
using Storage = ChunkBuffer::Storage;
using Waiter = std::function<void(std::unique_ptr<Storage>)>;

struct Stock {
    std::mutex mutex;
    // Buffers nobody holds; never more than were ever held at once.
    std::vector<std::unique_ptr<Storage>> free;
    std::size_t budgeted_out = 0;
    // Connections waiting for a budgeted buffer, first come first served.
    std::deque<Waiter> waiters;

    std::unique_ptr<Storage> pop_free() {
        if (free.empty()) return std::make_unique_for_overwrite<Storage>();
        auto storage = std::move(free.back());
        free.pop_back();
        return storage;
    }

    // With the mutex held: a buffer if the budget has room for one, else none.
    std::unique_ptr<Storage> take_within_budget() {
        if (budgeted_out >= ChunkBuffer::budget) return nullptr;
        ++budgeted_out;
        return pop_free();
    }
};

Stock& stock() {
    static Stock* const shared = new Stock;
    return *shared;
}

// Resumes the waiting coroutine on its own executor with the buffer handed to it.
template <class Token>
auto wait_for_buffer(Token&& token) {
    return asio::async_initiate<Token, void(std::unique_ptr<Storage>)>(
        [](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            Waiter waiter = [shared, work](std::unique_ptr<Storage> storage) mutable {
                asio::post(work.get_executor(), [shared, storage = std::move(storage)]() mutable {
                    (*shared)(std::move(storage));
                });
                work.reset();
            };
            // Looked at again under the lock: a buffer may have come back since take() looked.
            Stock& s = stock();
            std::unique_lock lock(s.mutex);
            if (auto storage = s.take_within_budget()) {
                lock.unlock();
                waiter(std::move(storage));
                return;
            }
            s.waiters.push_back(std::move(waiter));
        },
        token);
}

}  // namespace

asio::awaitable<ChunkBuffer> ChunkBuffer::take() {
    Stock& s = stock();
    {
        std::lock_guard lock(s.mutex);
        if (auto storage = s.take_within_budget()) co_return ChunkBuffer(std::move(storage), true);
    }
    co_return ChunkBuffer(co_await wait_for_buffer(asio::use_awaitable), true);
}

ChunkBuffer ChunkBuffer::take_unbudgeted() {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    return ChunkBuffer(s.pop_free(), false);
}

ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : storage_(std::move(other.storage_)), budgeted_(other.budgeted_) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
    if (this != &other) {
        give_back();
        storage_ = std::move(other.storage_);
        budgeted_ = other.budgeted_;
    }
    return *this;
}

ChunkBuffer::~ChunkBuffer() { give_back(); }

void ChunkBuffer::give_back() {
    if (!storage_) return;
    Stock& s = stock();
    std::unique_lock lock(s.mutex);
    if (budgeted_ && !s.waiters.empty()) {
        // Straight to the next in line; the budget stays spent.
        Waiter next = std::move(s.waiters.front());
        s.waiters.pop_front();
        lock.unlock();
        next(std::move(storage_));
        return;
    }
    if (budgeted_) --s.budgeted_out;
    s.free.push_back(std::move(storage_));
}

}  // namespace bookdrop::http
