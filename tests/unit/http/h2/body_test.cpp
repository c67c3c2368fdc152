// The HTTP/2 request body fed directly: what it hands out, and when it gives bytes back to the
// window.
#include "http/h2/body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/body/body_error.hpp"
#include "http/h2/error.hpp"

namespace asio = boost::asio;
using bookdrop::http::Http2Body;
using bookdrop::http::Http2Error;
using ChunkResult = boost::system::result<std::string_view>;

namespace {

constexpr auto idle_limit = std::chrono::minutes(10);

class Http2BodyTest : public ::testing::Test {
  protected:
    // Runs one next_chunk to completion, with whatever `meanwhile` does while it waits.
    ChunkResult next(std::function<void()> meanwhile = {}) {
        auto result = asio::co_spawn(context_, body_.next_chunk(), asio::use_future);
        if (meanwhile) asio::post(context_, meanwhile);
        context_.restart();
        context_.run_for(std::chrono::seconds(5));
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return result.get();
    }

    std::size_t released() const {
        std::size_t total = 0;
        for (auto n : released_) total += n;
        return total;
    }

    asio::io_context context_;
    std::vector<std::size_t> released_;
    bookdrop::http::Http2Input input_;
    Http2Body body_{context_.get_executor(), [this](std::size_t n) { released_.push_back(n); },
                    input_, idle_limit, idle_limit};
};

TEST_F(Http2BodyTest, GivesBytesBackOnlyWhenTheNextChunkIsAskedFor) {
    std::string data(2 * Http2Body::chunk_size + 1000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    body_.append(std::string_view(data).substr(0, 500));
    body_.append(std::string_view(data).substr(500));
    body_.end();

    std::string received;
    for (;;) {
        auto chunk = next();
        ASSERT_TRUE(chunk);
        // Everything before the chunk just handed out, and nothing of it.
        EXPECT_EQ(released(), received.size());
        if (chunk->empty()) break;
        EXPECT_LE(chunk->size(), Http2Body::chunk_size);
        received += *chunk;
        EXPECT_EQ(body_.complete(), received.size() == data.size());
        EXPECT_TRUE(body_.complete() || body_.data_ready());
    }
    EXPECT_EQ(received, data);
    EXPECT_EQ(released(), data.size());
}

TEST_F(Http2BodyTest, HeldChunkStaysValidWhileMoreArrives) {
    body_.append("abc");
    auto held = next();
    ASSERT_TRUE(held);
    EXPECT_FALSE(body_.data_ready());
    body_.append(std::string(1000, 'y'));
    EXPECT_EQ(*held, "abc");
    EXPECT_TRUE(body_.data_ready());
    // The end of the stream does not make the held chunk the last while more is buffered.
    body_.end();
    EXPECT_FALSE(body_.complete());
    auto later = next();
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, std::string(1000, 'y'));
    EXPECT_TRUE(body_.complete());
}

TEST_F(Http2BodyTest, WaitingChunkWakesForDataEndAndFailure) {
    auto data = next([this] { body_.append("late"); });
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "late");

    auto failed = next([this] { body_.fail(Http2Error::stream_reset); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Http2Error::stream_reset);
    EXPECT_FALSE(body_.complete());
}

// A fragment of a stream whose bytes are still coming in is held for the connection's next read;
// anything that cannot grow any more, or is all there is, goes out at once.
TEST_F(Http2BodyTest, PartialSegmentWaitsOnlyForTheNextReadOfThisStream) {
    struct Case {
        const char* name;
        bool more_waiting;
        std::size_t size;
        bool ended;
        bool at_once;
    };
    // A stream's first segment holds 64 KiB.
    const std::size_t first_segment = 64 * 1024;
    for (const Case& c : {Case{"nothing more in the socket", false, 10, false, true},
                          Case{"more in the socket", true, 10, false, false},
                          Case{"a full segment", true, first_segment, false, true},
                          Case{"the end of the stream", true, 10, true, true}}) {
        SCOPED_TRACE(c.name);
        input_.reads = 1;
        input_.more_waiting = c.more_waiting;
        Http2Body body{context_.get_executor(), [](std::size_t) {}, input_, idle_limit, idle_limit};
        body.append(std::string(c.size, 'x'));
        if (c.ended) body.end();
        EXPECT_TRUE(body.data_ready());
        auto result = asio::co_spawn(context_, body.next_chunk(), asio::use_future);
        context_.restart();
        context_.run_for(std::chrono::milliseconds(50));
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)) == std::future_status::ready, c.at_once);
        // A read that brought nothing for this stream lets the fragment go.
        input_.reads = 2;
        body.input_read();
        context_.restart();
        context_.run_for(std::chrono::seconds(5));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(result.get()->size(), c.size);
    }
}

TEST_F(Http2BodyTest, DiscardOwesEverythingUnreleasedOnceAndReleasesNothingMore) {
    body_.append("held");
    ASSERT_TRUE(next());
    body_.append("buffered");
    EXPECT_EQ(body_.discard(), 12u);
    EXPECT_EQ(body_.discard(), 0u);
    body_.fail(Http2Error::stream_reset);
    EXPECT_FALSE(next());
    EXPECT_TRUE(released_.empty());
}

// The connection stops reading while a handler busy with one chunk has a whole one waiting, and
// must hear when that changes: when the handler takes the next chunk, and when it waits for bytes
// it has not got. Missing either, the connection would never read again.
TEST_F(Http2BodyTest, TellsTheReaderWhenItsBytesAreWantedAgain) {
    int told = 0;
    input_.wanted = [&told] { ++told; };
    body_.append(std::string(2 * Http2Body::chunk_size, 'x'));
    EXPECT_FALSE(body_.backlogged()) << "no handler is busy yet";
    ASSERT_TRUE(next());
    EXPECT_TRUE(body_.backlogged());
    EXPECT_FALSE(body_.starving());
    EXPECT_EQ(told, 0);

    ASSERT_TRUE(next());
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(body_.backlogged());

    // Nothing is buffered: the next chunk waits, and says so before it does.
    auto waiting = asio::co_spawn(context_, body_.next_chunk(), asio::use_future);
    context_.restart();
    context_.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(body_.starving());
    EXPECT_EQ(told, 3);
    body_.append("more");
    context_.restart();
    context_.run_for(std::chrono::seconds(5));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(*waiting.get(), "more");
    EXPECT_FALSE(body_.starving());
}

// Bytes that come in time restart the wait; a wait that sees none for the whole limit fails the
// body as idle, not as a client gone. Before the body's first byte the shorter start limit bounds
// the wait instead, and only then.
TEST_F(Http2BodyTest, AWaitWithoutBytesFailsAsIdleAtTheLimit) {
    constexpr auto start_limit = std::chrono::milliseconds(100);
    constexpr auto idle = std::chrono::milliseconds(1000);
    // How long one next_chunk of `body` took, and what it gave.
    auto timed_next = [this](Http2Body& body) {
        const auto started = std::chrono::steady_clock::now();
        auto result = asio::co_spawn(context_, body.next_chunk(), asio::use_future);
        context_.restart();
        context_.run_for(std::chrono::seconds(5));
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return std::pair(std::chrono::steady_clock::now() - started, result.get());
    };
    auto expect_idle = [](const ChunkResult& failed) {
        ASSERT_FALSE(failed);
        EXPECT_TRUE(bookdrop::http::is_idle_body(failed.error()));
        EXPECT_FALSE(bookdrop::http::is_malformed_body(failed.error()));
    };

    Http2Body silent{context_.get_executor(), [](std::size_t) {}, input_, start_limit, idle};
    const auto [silent_wait, never_begun] = timed_next(silent);
    EXPECT_GE(silent_wait, start_limit);
    EXPECT_LT(silent_wait, idle);
    expect_idle(never_begun);

    Http2Body body{context_.get_executor(), [](std::size_t) {}, input_, start_limit, idle};
    asio::steady_timer in_time(context_, start_limit / 2);
    in_time.async_wait([&body](boost::system::error_code) { body.append("early"); });
    const auto [first_wait, first] = timed_next(body);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "early");
    const auto [second_wait, second] = timed_next(body);
    EXPECT_GE(second_wait, idle);
    expect_idle(second);
}

}  // namespace
