// The shared stock of HTTP/1.1 body buffers: a connection beyond the budget waits until a buffer
// comes back, waiters are served in order, small bodies cost the budget less, and buffers outside
// the budget never make anyone wait.
#include "http/body/chunk_buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using bookdrop::http::ChunkBuffer;

namespace {

constexpr std::size_t full_buffers = ChunkBuffer::budget / ChunkBuffer::size;

// A take() run on the context; `buffer` is set once it has completed.
struct PendingTake {
    std::optional<ChunkBuffer> buffer;
};

void start_take(asio::io_context& context, PendingTake& pending,
                std::size_t wanted = ChunkBuffer::size) {
    asio::co_spawn(
        context,
        [&pending, wanted]() -> asio::awaitable<void> {
            pending.buffer = co_await ChunkBuffer::take(wanted);
        },
        asio::detached);
}

bool taken(asio::io_context& context, const PendingTake& pending) {
    context.restart();
    context.poll();
    return pending.buffer.has_value();
}

TEST(ChunkBuffer, BeyondTheBudgetTakersWaitInTurnForBuffersGivenBack) {
    asio::io_context context;
    std::vector<PendingTake> held(full_buffers);
    for (auto& pending : held) start_take(context, pending);
    context.run();
    for (const auto& pending : held) ASSERT_TRUE(pending.buffer.has_value());

    PendingTake first;
    PendingTake second;
    start_take(context, first);
    start_take(context, second);
    context.restart();
    context.poll();
    EXPECT_FALSE(first.buffer.has_value());
    EXPECT_FALSE(second.buffer.has_value());

    // Buffers outside the budget neither wait nor, given back, serve a waiter.
    ChunkBuffer::take_unbudgeted().give_back();
    context.restart();
    context.poll();
    EXPECT_FALSE(first.buffer.has_value());

    held[0].buffer->give_back();
    context.restart();
    context.poll();
    EXPECT_TRUE(first.buffer.has_value());
    EXPECT_FALSE(second.buffer.has_value());

    held[1].buffer.reset();
    context.restart();
    context.poll();
    EXPECT_TRUE(second.buffer.has_value());

    // Everything back: the whole budget is free again.
    held.clear();
    first.buffer.reset();
    second.buffer.reset();
    std::vector<PendingTake> again(full_buffers);
    for (auto& pending : again) start_take(context, pending);
    context.restart();
    context.run();
    for (const auto& pending : again) EXPECT_TRUE(pending.buffer.has_value());
}

TEST(ChunkBuffer, TheRestOfASmallBodyTakesAQuarterOfTheBudgetWithoutOvertakingAWaiter) {
    asio::io_context context;
    std::vector<PendingTake> full(full_buffers - 1);
    for (auto& pending : full) start_take(context, pending);
    std::vector<PendingTake> small(ChunkBuffer::size / ChunkBuffer::small_size);
    for (auto& pending : small) start_take(context, pending, ChunkBuffer::small_size);
    context.run();
    for (const auto& pending : small) {
        ASSERT_TRUE(pending.buffer.has_value());
        EXPECT_EQ(pending.buffer->capacity(), ChunkBuffer::small_size);
    }
    EXPECT_EQ(full[0].buffer->capacity(), ChunkBuffer::size);

    PendingTake large;
    PendingTake later_small;
    start_take(context, large, ChunkBuffer::small_size + 1);
    start_take(context, later_small, 10);
    EXPECT_FALSE(taken(context, large));
    // Room for the small one, but the large one came first.
    small[0].buffer.reset();
    EXPECT_FALSE(taken(context, later_small));
    for (std::size_t i = 1; i < small.size(); ++i) small[i].buffer.reset();
    EXPECT_TRUE(taken(context, large));
    EXPECT_EQ(large.buffer->capacity(), ChunkBuffer::size);
    EXPECT_FALSE(taken(context, later_small));
    full[0].buffer.reset();
    EXPECT_TRUE(taken(context, later_small));
}

// HTTP/2 windows reserve from the same budget: a reservation takes room a buffer would have
// taken, never jumps the queue of waiting takers, and once given back serves them.
TEST(ChunkBuffer, ReservationsShareTheBudgetWithBuffers) {
    asio::io_context context;
    std::vector<PendingTake> held(full_buffers - 1);
    for (auto& pending : held) start_take(context, pending);
    context.run();
    EXPECT_FALSE(ChunkBuffer::reserve(ChunkBuffer::size + 1));
    ASSERT_TRUE(ChunkBuffer::reserve(ChunkBuffer::size));
    EXPECT_FALSE(ChunkBuffer::contended());

    PendingTake waiting;
    start_take(context, waiting);
    EXPECT_FALSE(taken(context, waiting));
    EXPECT_TRUE(ChunkBuffer::contended());
    held[0].buffer.reset();
    // Room for a reservation again, but a taker came first.
    EXPECT_TRUE(taken(context, waiting));
    held[1].buffer.reset();
    EXPECT_TRUE(ChunkBuffer::reserve(ChunkBuffer::size));

    PendingTake second;
    start_take(context, second);
    EXPECT_FALSE(taken(context, second));
    EXPECT_FALSE(ChunkBuffer::reserve(1));
    ChunkBuffer::unreserve(ChunkBuffer::size);
    EXPECT_TRUE(taken(context, second));
    ChunkBuffer::unreserve(ChunkBuffer::size);
    EXPECT_FALSE(ChunkBuffer::contended());
}

// An HTTP/2 connection that holds none of the budget waits for it in the same queue before it
// reads: behind takers that came first, served as budget comes back, and, withdrawn, neither
// served later nor in the way of those behind it.
TEST(ChunkBuffer, ReservationsInTurnQueueWithTakersAndCanBeWithdrawn) {
    asio::io_context context;
    std::vector<PendingTake> held(full_buffers);
    for (auto& pending : held) start_take(context, pending);
    context.run();

    PendingTake first;
    start_take(context, first);
    EXPECT_FALSE(taken(context, first));
    std::atomic<int> granted_second{0};
    std::atomic<int> granted_third{0};
    const auto second = ChunkBuffer::reserve_in_turn(ChunkBuffer::budget, [&] { ++granted_second; });
    const auto third = ChunkBuffer::reserve_in_turn(ChunkBuffer::size, [&] { ++granted_third; });
    ASSERT_NE(second, 0u);
    ASSERT_NE(third, 0u);

    held[0].buffer.reset();
    EXPECT_TRUE(taken(context, first));
    held[1].buffer.reset();
    // The whole budget is waited for first, so the smaller one behind it waits too.
    EXPECT_EQ(granted_third, 0);
    EXPECT_TRUE(ChunkBuffer::withdraw(second));
    EXPECT_EQ(granted_third, 1);
    EXPECT_FALSE(ChunkBuffer::withdraw(third));
    EXPECT_EQ(granted_second, 0);
    EXPECT_FALSE(ChunkBuffer::contended());

    // With room and nobody waiting it is granted at once.
    ChunkBuffer::unreserve(ChunkBuffer::size);
    held.clear();
    first.buffer.reset();
    EXPECT_EQ(ChunkBuffer::reserve_in_turn(ChunkBuffer::budget, [] { FAIL(); }), 0u);
    ChunkBuffer::unreserve(ChunkBuffer::budget);
}

// A patient reservation (a new HTTP/2 connection, which would cost a session of its own once let
// in) neither asks holders to give back nor overtakes anyone who does; once it contends it queues
// behind those who did before it.
TEST(ChunkBuffer, PatientReservationsWaitBehindContendersUntilTheyContend) {
    asio::io_context context;
    std::vector<PendingTake> held(full_buffers);
    for (auto& pending : held) start_take(context, pending);
    context.run();

    std::atomic<int> granted_patient{0};
    std::atomic<int> granted_later{0};
    const auto patient = ChunkBuffer::reserve_in_turn(
        ChunkBuffer::size, [&] { ++granted_patient; }, ChunkBuffer::Patience::wait);
    ASSERT_NE(patient, 0u);
    EXPECT_FALSE(ChunkBuffer::contended());
    // Nobody contends: the budget goes to the patient one.
    held[0].buffer.reset();
    EXPECT_EQ(granted_patient, 1);
    EXPECT_FALSE(ChunkBuffer::withdraw(patient));

    const auto second = ChunkBuffer::reserve_in_turn(
        ChunkBuffer::size, [&] { ++granted_later; }, ChunkBuffer::Patience::wait);
    PendingTake contender;
    start_take(context, contender);
    EXPECT_FALSE(taken(context, contender));
    EXPECT_TRUE(ChunkBuffer::contended());
    held[1].buffer.reset();
    EXPECT_TRUE(taken(context, contender)) << "a patient reservation overtook a contender";
    EXPECT_EQ(granted_later, 0);

    // Contending now, it is served before a taker that came after it.
    ChunkBuffer::contend(second);
    PendingTake last;
    start_take(context, last);
    EXPECT_FALSE(taken(context, last));
    held[2].buffer.reset();
    EXPECT_EQ(granted_later, 1);
    EXPECT_FALSE(taken(context, last));
    held[3].buffer.reset();
    EXPECT_TRUE(taken(context, last));
    EXPECT_FALSE(ChunkBuffer::contended());

    // Withdrawn while waiting patiently, it leaves nothing behind.
    const auto withdrawn = ChunkBuffer::reserve_in_turn(
        ChunkBuffer::size, [] { FAIL(); }, ChunkBuffer::Patience::wait);
    EXPECT_TRUE(ChunkBuffer::withdraw(withdrawn));
    ChunkBuffer::unreserve(2 * ChunkBuffer::size);
    held.clear();
    contender.buffer.reset();
    last.buffer.reset();
    EXPECT_TRUE(ChunkBuffer::reserve(ChunkBuffer::budget));
    ChunkBuffer::unreserve(ChunkBuffer::budget);
}

// Window growth has a budget of its own, so however many windows ask, no more than it is ever
// lent; and it is lent only while the body budget has the room asked to spare and nobody waits.
TEST(ChunkBuffer, GrowthIsLentWithinItsOwnBudgetOnlyWhileTheBodyBudgetHasRoomToSpare) {
    constexpr std::size_t spare = ChunkBuffer::budget / 2;
    EXPECT_EQ(ChunkBuffer::reserve_growth(ChunkBuffer::growth_budget - 1, spare),
              ChunkBuffer::growth_budget - 1);
    EXPECT_EQ(ChunkBuffer::reserve_growth(ChunkBuffer::size, spare), 1u);
    EXPECT_EQ(ChunkBuffer::reserve_growth(ChunkBuffer::size, spare), 0u);
    ChunkBuffer::unreserve_growth(ChunkBuffer::growth_budget);

    ASSERT_TRUE(ChunkBuffer::reserve(ChunkBuffer::budget - spare + 1));
    EXPECT_EQ(ChunkBuffer::reserve_growth(ChunkBuffer::size, spare), 0u);
    ChunkBuffer::unreserve(1);
    EXPECT_EQ(ChunkBuffer::reserve_growth(ChunkBuffer::size, spare), ChunkBuffer::size);
    ChunkBuffer::unreserve_growth(ChunkBuffer::size);

    asio::io_context context;
    std::vector<PendingTake> held(spare / ChunkBuffer::size);
    for (auto& pending : held) start_take(context, pending);
    PendingTake waiting;
    start_take(context, waiting);
    EXPECT_FALSE(taken(context, waiting));
    EXPECT_EQ(ChunkBuffer::reserve_growth(ChunkBuffer::size, 0), 0u);
    ChunkBuffer::unreserve(ChunkBuffer::budget - spare);
    EXPECT_TRUE(taken(context, waiting));
}

}  // namespace
