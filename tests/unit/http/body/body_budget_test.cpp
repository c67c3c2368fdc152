// The body budget as a semaphore of bytes: served in turn, never overtaken, cancellable, and
// growth lent only to a budget nobody waits for.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "http/body/body_budget.hpp"

namespace asio = boost::asio;
using bookdrop::http::BodyBudget;

namespace {

constexpr std::size_t shared = 1000;
constexpr std::size_t growth = 4000;

struct Acquirer {
    std::optional<boost::system::error_code> outcome;
    asio::cancellation_signal stop;
};

void start(asio::io_context& context, BodyBudget& budget, Acquirer& acquirer, std::size_t bytes) {
    asio::co_spawn(
        context,
        [&budget, &acquirer, bytes]() -> asio::awaitable<void> {
            acquirer.outcome = co_await budget.acquire(bytes);
        },
        asio::bind_cancellation_slot(acquirer.stop.slot(), [](std::exception_ptr) {}));
    context.poll();
}

}  // namespace

TEST(BodyBudget, WaitersAreServedInTurnAndNeverOvertaken) {
    asio::io_context context;
    BodyBudget budget(shared, growth);
    ASSERT_TRUE(budget.try_acquire(800));
    std::deque<Acquirer> waiters(3);
    start(context, budget, waiters[0], 500);
    start(context, budget, waiters[1], 100);
    start(context, budget, waiters[2], 200);
    EXPECT_FALSE(waiters[1].outcome) << "a small request overtook a large one that waits";
    EXPECT_FALSE(budget.try_acquire(100)) << "try_acquire overtook the waiters";
    EXPECT_TRUE(budget.contended());

    budget.release(300);
    context.poll();
    ASSERT_TRUE(waiters[0].outcome);
    EXPECT_FALSE(*waiters[0].outcome);
    EXPECT_FALSE(waiters[1].outcome) << "1000 of 1000 are out";

    budget.release(500);
    context.poll();
    EXPECT_TRUE(waiters[1].outcome && waiters[2].outcome);
    EXPECT_FALSE(budget.contended());
    EXPECT_EQ(budget.granted(), 800u);
}

TEST(BodyBudget, CancelledWaiterHoldsNothingAndLetsTheNextIn) {
    asio::io_context context;
    BodyBudget budget(shared, growth);
    ASSERT_TRUE(budget.try_acquire(shared));
    Acquirer large, small;
    start(context, budget, large, shared);
    start(context, budget, small, 100);
    large.stop.emit(asio::cancellation_type::terminal);
    context.poll();
    ASSERT_TRUE(large.outcome);
    EXPECT_EQ(*large.outcome, asio::error::operation_aborted);
    EXPECT_FALSE(small.outcome);

    budget.release(100);
    context.poll();
    ASSERT_TRUE(small.outcome);
    EXPECT_FALSE(*small.outcome);
    EXPECT_EQ(budget.granted(), shared);
    // A cancellation after the grant changes nothing: the bytes are the waiter's.
    small.stop.emit(asio::cancellation_type::terminal);
    context.poll();
    EXPECT_EQ(budget.granted(), shared);
}

TEST(BodyBudget, GrowthIsLentOnlyWhileNobodyWaitsAndTheSharedPartIsHalfFree) {
    asio::io_context context;
    BodyBudget budget(shared, growth);
    EXPECT_TRUE(budget.try_grow(growth - 1));
    EXPECT_FALSE(budget.try_grow(2));
    budget.shrink(growth - 1);

    ASSERT_TRUE(budget.try_acquire(shared / 2 + 1));
    EXPECT_FALSE(budget.try_grow(1)) << "the shared part is more than half used";
    budget.release(1);
    EXPECT_TRUE(budget.try_grow(1));
    budget.shrink(1);

    // Growth is not the shared part's: it never keeps a waiter out.
    ASSERT_TRUE(budget.try_acquire(shared / 2));
    Acquirer waiter;
    start(context, budget, waiter, 1);
    EXPECT_FALSE(budget.try_grow(1)) << "growth lent while someone waits";
    budget.release(1);
    context.poll();
    EXPECT_TRUE(waiter.outcome);
}
