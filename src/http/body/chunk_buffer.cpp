#include "http/body/chunk_buffer.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http/body/budget_recall.hpp"

namespace bookdrop::http {
namespace {

namespace asio = boost::asio;
using Storage = std::unique_ptr<char[]>;

struct Waiter {
    std::size_t capacity;
    // Handed a buffer, or none for a reservation.
    std::function<void(Storage)> resume;
    // Identifies a reservation that may be withdrawn; 0 for a taker of a buffer.
    std::uint64_t ticket = 0;
};

std::size_t capacity_for(std::size_t wanted) {
    return wanted <= ChunkBuffer::small_size ? ChunkBuffer::small_size : ChunkBuffer::size;
}

std::size_t unbudgeted_capacity_for(std::size_t wanted) {
    return wanted <= ChunkBuffer::tiny_size ? ChunkBuffer::tiny_size : capacity_for(wanted);
}

struct Stock {
    std::mutex mutex;
    // Buffers nobody holds, by size, never more than the budget's worth in all.
    std::array<std::vector<Storage>, 3> free_lists;
    std::size_t free_bytes = 0;
    // Everything handed out, budgeted or not.
    std::size_t held_bytes = 0;
    // Buffers and reservations counted against the budget.
    std::size_t budgeted_out = 0;
    // Window growth counted against the growth budget.
    std::size_t growth_out = 0;
    // Buffers were freed since the allocator last gave its free pages back.
    bool trim_due = false;
    // Connections waiting for room in the budget, first come first served: those who contend
    // first, and those who wait patiently only once nobody contends.
    std::deque<Waiter> waiters;
    std::deque<Waiter> patient;
    std::uint64_t last_ticket = 0;
    // Buffers given back and waiters served so far.
    std::uint64_t moves = 0;

    std::vector<Storage>& free_list(std::size_t capacity) {
        if (capacity == ChunkBuffer::tiny_size) return free_lists[0];
        return capacity == ChunkBuffer::small_size ? free_lists[1] : free_lists[2];
    }

    Storage pop_free(std::size_t capacity) {
        held_bytes += capacity;
        auto& list = free_list(capacity);
        if (list.empty()) return std::make_unique_for_overwrite<char[]>(capacity);
        auto storage = std::move(list.back());
        list.pop_back();
        free_bytes -= capacity;
        return storage;
    }

    void push_free(Storage storage, std::size_t capacity) {
        held_bytes -= capacity;
        if (free_bytes + capacity <= ChunkBuffer::budget) {
            free_list(capacity).push_back(std::move(storage));
            free_bytes += capacity;
        } else {
            storage.reset();
            trim_due = true;
        }
    }

    // Whether the allocator should now give its free pages back to the system: only once the
    // burst is over, since trimming walks the heap and pages freed mid-burst would be taken again.
    bool trim_now() { return held_bytes == 0 && std::exchange(trim_due, false); }

    bool has_room(std::size_t bytes) const {
        return waiters.empty() && patient.empty() && budgeted_out + bytes <= ChunkBuffer::budget;
    }

    // With the mutex held: a buffer if nobody waits and the budget has room for it, else none.
    Storage take_within_budget(std::size_t capacity) {
        if (!has_room(capacity)) return nullptr;
        budgeted_out += capacity;
        return pop_free(capacity);
    }

    // With the mutex held, which it gives up.
    void queue(Waiter waiter, ChunkBuffer::Patience patience, std::unique_lock<std::mutex> lock) {
        if (patience == ChunkBuffer::Patience::wait) {
            patient.push_back(std::move(waiter));
            return;
        }
        const bool first = waiters.empty();
        waiters.push_back(std::move(waiter));
        lock.unlock();
        // Later waiters queue behind this one, and reservations are not taken while anyone
        // waits, so asking once is enough.
        if (first) BudgetRecall::recall_all();
    }

    // With the mutex held: the budget has `bytes` back; serves waiters it now has room for.
    std::vector<std::pair<std::function<void(Storage)>, Storage>> return_budget(std::size_t bytes) {
        std::vector<std::pair<std::function<void(Storage)>, Storage>> served;
        budgeted_out -= bytes;
        // In turn: a large buffer waited for is not overtaken by small ones that would fit.
        for (;;) {
            auto& line = waiters.empty() ? patient : waiters;
            if (line.empty() || budgeted_out + line.front().capacity > ChunkBuffer::budget) break;
            Waiter next = std::move(line.front());
            line.pop_front();
            ++moves;
            budgeted_out += next.capacity;
            served.emplace_back(std::move(next.resume),
                                next.ticket == 0 ? pop_free(next.capacity) : nullptr);
        }
        return served;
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
            s.queue(Waiter{capacity, std::move(resume)}, ChunkBuffer::Patience::contend,
                    std::move(lock));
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

ChunkBuffer ChunkBuffer::take_unbudgeted(std::size_t wanted) {
    const std::size_t capacity = unbudgeted_capacity_for(wanted);
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    return ChunkBuffer(s.pop_free(capacity), capacity, false);
}

bool ChunkBuffer::reserve(std::size_t bytes) {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    if (!s.has_room(bytes)) return false;
    s.budgeted_out += bytes;
    return true;
}

std::uint64_t ChunkBuffer::reserve_in_turn(std::size_t bytes, std::function<void()> granted,
                                           Patience patience) {
    Stock& s = stock();
    std::unique_lock lock(s.mutex);
    if (s.has_room(bytes)) {
        s.budgeted_out += bytes;
        return 0;
    }
    const std::uint64_t ticket = ++s.last_ticket;
    s.queue(Waiter{bytes, [granted = std::move(granted)](Storage) { granted(); }, ticket},
            patience, std::move(lock));
    return ticket;
}

namespace {

// With the mutex held: takes the reservation out of whichever queue holds it.
std::optional<Waiter> take_out(Stock& s, std::uint64_t ticket) {
    for (auto* line : {&s.waiters, &s.patient}) {
        const auto it = std::find_if(line->begin(), line->end(), [ticket](const Waiter& waiter) {
            return waiter.ticket == ticket;
        });
        if (it == line->end()) continue;
        Waiter waiter = std::move(*it);
        line->erase(it);
        return waiter;
    }
    return std::nullopt;
}

}  // namespace

void ChunkBuffer::contend(std::uint64_t ticket) {
    Stock& s = stock();
    std::unique_lock lock(s.mutex);
    const auto it = std::find_if(s.patient.begin(), s.patient.end(),
                                 [ticket](const Waiter& waiter) { return waiter.ticket == ticket; });
    if (it == s.patient.end()) return;
    Waiter waiter = std::move(*it);
    s.patient.erase(it);
    s.queue(std::move(waiter), Patience::contend, std::move(lock));
}

bool ChunkBuffer::withdraw(std::uint64_t ticket) {
    Stock& s = stock();
    std::unique_lock lock(s.mutex);
    if (!take_out(s, ticket)) return false;
    // The ones behind may fit where it did not.
    auto served = s.return_budget(0);
    lock.unlock();
    for (auto& [resume, storage] : served) resume(std::move(storage));
    return true;
}

void ChunkBuffer::give_up(std::uint64_t ticket, std::size_t bytes) {
    if (!withdraw(ticket)) unreserve(bytes);
}

void ChunkBuffer::unreserve(std::size_t bytes) {
    if (bytes == 0) return;
    Stock& s = stock();
    std::unique_lock lock(s.mutex);
    auto served = s.return_budget(bytes);
    lock.unlock();
    for (auto& [resume, storage] : served) resume(std::move(storage));
}

bool ChunkBuffer::contended() {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    return !s.waiters.empty();
}

std::uint64_t ChunkBuffer::moves() {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    return s.moves;
}

bool ChunkBuffer::has_room(std::size_t bytes) {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    return s.has_room(bytes);
}

std::size_t ChunkBuffer::reserve_growth(std::size_t bytes, std::size_t spare) {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    if (!s.has_room(spare)) return 0;
    const std::size_t granted = std::min(bytes, growth_budget - s.growth_out);
    s.growth_out += granted;
    return granted;
}

void ChunkBuffer::unreserve_growth(std::size_t bytes) {
    Stock& s = stock();
    std::lock_guard lock(s.mutex);
    s.growth_out -= bytes;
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
    bool trim = false;
    {
        std::lock_guard lock(s.mutex);
        s.push_free(std::move(storage_), capacity_);
        ++s.moves;
        if (budgeted_) served = s.return_budget(capacity_);
        trim = s.trim_now();
    }
    for (auto& [resume, storage] : served) resume(std::move(storage));
    if (trim) malloc_trim(0);
}

}  // namespace bookdrop::http
