// The shared stock of HTTP/1.1 body buffers: a connection beyond the budget waits until a buffer
// comes back, waiters are served in order, and buffers outside the budget never make anyone wait.
#include "http/chunk_buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using bookdrop::http::ChunkBuffer;

namespace {

// A take() run on the context; `buffer` is set once it has completed.
struct PendingTake {
    std::optional<ChunkBuffer> buffer;
};

void start_take(asio::io_context& context, PendingTake& pending) {
    asio::co_spawn(
        context,
        [&pending]() -> asio::awaitable<void> { pending.buffer = co_await ChunkBuffer::take(); },
        asio::detached);
}

TEST(ChunkBuffer, BeyondTheBudgetTakersWaitInTurnForBuffersGivenBack) {
    asio::io_context context;
    std::vector<PendingTake> held(ChunkBuffer::budget);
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
    std::vector<PendingTake> again(ChunkBuffer::budget);
    for (auto& pending : again) start_take(context, pending);
    context.restart();
    context.run();
    for (const auto& pending : again) EXPECT_TRUE(pending.buffer.has_value());
}

}  // namespace
