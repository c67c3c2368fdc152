// The one budget of request-body memory, shared by every connection of both protocols: an
// asynchronous FIFO semaphore of bytes. HTTP/1.1 pays for each chunk before reading it; HTTP/2
// pays for every byte of window before announcing it. So, whatever clients do:
//     body bytes held ≤ credit granted ≤ shared + growth.
// The shared part serves everyone in turn. The growth part only lets a lone upload's window grow
// over a long round trip: it is lent while nobody waits and the shared part is at most half used,
// so it never keeps anyone out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace bookdrop::http {

class BodyBudget {
  public:
    // Eight 256 KiB chunks in flight keep the processors and the disk busy under many uploads,
    // and memory stays flat however many run.
    static constexpr std::size_t shared_bytes = 2 << 20;
    // What one upload needs in flight to keep up with HTTP/1.1 through a long round trip (the
    // benchmark's 2 ms relay).
    static constexpr std::size_t growth_bytes = 16 << 20;

    // The budget every connection of the process pays from.
    static BodyBudget& process();

    BodyBudget(std::size_t shared, std::size_t growth) : shared_(shared), growth_(growth) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Waits in turn for `bytes` of the shared part; operation_aborted if cancelled first, and
    // then the caller holds nothing.
    boost::asio::awaitable<boost::system::error_code> acquire(std::size_t bytes);
    // The same with a callback: 0 if granted at once, else a ticket, and `granted` is called from
    // any thread (it must only hand the news on) once it is, unless withdrawn first.
    using Ticket = std::uint64_t;
    Ticket ask(std::size_t bytes, std::function<void()> granted);
    // False if the grant came first: the bytes are the caller's.
    bool withdraw(Ticket ticket);
    // Never waits, and never overtakes anyone who does.
    bool try_acquire(std::size_t bytes);
    void release(std::size_t bytes);

    bool try_grow(std::size_t bytes);
    void shrink(std::size_t bytes);

    bool contended() const;
    // Credit out, both parts; and body bytes actually held, for the record that checks the bound.
    std::size_t granted() const;
    void hold(std::size_t bytes);
    void unhold(std::size_t bytes);
    std::size_t held() const;

  private:
    struct Waiter {
        std::size_t bytes;
        Ticket ticket;
        std::function<void()> granted;
    };
    // Serves the waiters the shared part has room for, in turn; takes the lock held on `mutex_`.
    void serve(std::unique_lock<std::mutex> lock);

    const std::size_t shared_;
    const std::size_t growth_;
    mutable std::mutex mutex_;
    std::size_t shared_out_ = 0;
    std::size_t growth_out_ = 0;
    std::deque<Waiter> waiters_;
    Ticket last_ticket_ = 0;
    std::size_t held_ = 0;
    std::size_t recorded_peak_ = 0;
};

}  // namespace bookdrop::http
