// The HTTP/2 server's protective defaults, driven with raw frames so that the test sees exactly
// what the server sends back (GOAWAY, RST_STREAM) and when it closes the connection: idle
// connections and unfinished request heads are sent away, stalled bodies are not, stream reset
// floods end the connection, streams beyond the announced limit are refused.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "http/body/body_budget.hpp"
#include "http/body/buffer_pool.hpp"
#include "http/h2/session.hpp"
#include "http/h2/test_client.hpp"
#include "http/router.hpp"
#include "http/serve.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace bookdrop::http;
using namespace std::chrono_literals;
using bookdrop::http::testing::Http2TestClient;

namespace {

// Short, so that the time-outs fire within the test; the waits below never assert on time.
constexpr auto head_timeout = 200ms;
// The longest a connection whose client has sent waits for the body budget (the body idle limit).
constexpr auto budget_wait = 20 * head_timeout;

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;

    std::uint32_t word(std::size_t at) const {
        std::uint32_t value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            value = (value << 8) | static_cast<std::uint8_t>(payload[i]);
        }
        return value;
    }
    // RST_STREAM: the error code; GOAWAY: the error code after the last stream id.
    std::uint32_t error_code() const { return word(type == NGHTTP2_GOAWAY ? 4 : 0); }
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload = "") {
    std::string out;
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift : {16, 8, 0}) out += static_cast<char>((length >> shift) & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    const std::uint32_t id = stream & 0x7f'ff'ff'ff;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((id >> shift) & 0xff);
    return out + payload;
}

std::string preface() {
    return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
           frame(NGHTTP2_SETTINGS, 0, 0);
}

// HPACK: method and scheme from the static table, path and authority as literals (short values).
std::string request_block(bool post, const std::string& path) {
    std::string block{static_cast<char>(post ? 0x83 : 0x82), static_cast<char>(0x86)};
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    block += "\x01\x01x";
    return block;
}

std::string request_head(std::uint32_t stream, bool ends_stream, bool post = true) {
    const std::uint8_t flags =
        NGHTTP2_FLAG_END_HEADERS | (ends_stream ? NGHTTP2_FLAG_END_STREAM : 0);
    return frame(NGHTTP2_HEADERS, flags, stream, request_block(post, post ? "/upload" : "/"));
}

std::string reset(std::uint32_t stream) {
    return frame(NGHTTP2_RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
}

class Http2Limits : public ::testing::Test {
  protected:
    void SetUp() override {
        router_.add("POST", "/upload", [this](Request& request) -> asio::awaitable<Response> {
            ++handlers_started_;
            std::size_t size = 0;
            for (;;) {
                auto chunk = co_await request.body.next_chunk();
                if (!chunk) co_return Response::text(500, chunk.error().message());
                if (chunk->empty()) break;
                size += chunk->size();
            }
            co_return Response::text(200, std::to_string(size));
        });
        router_.add("GET", "/",
                    [](Request&) -> asio::awaitable<Response> { co_return Response::empty(204); });
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }

    void TearDown() override {
        boost::system::error_code ignored;
        client_.close(ignored);
        if (served_.valid()) {
            EXPECT_EQ(served_.wait_for(20s), std::future_status::ready) << "connection never ended";
        }
        work_.reset();
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // Serves the next connection as the listener does, with the short head time-out.
    void serve_next() {
        auto served = std::make_shared<std::promise<void>>();
        served_ = served->get_future();
        auto strand = asio::make_strand(context_);
        asio::co_spawn(
            strand,
            [this, strand]() -> asio::awaitable<void> {
                auto socket = co_await acceptor_.async_accept(strand, asio::use_awaitable);
                co_await serve_connection(std::move(socket), router_,
                                          ServerLimits{.head = head_timeout,
                                                       .body_idle = budget_wait});
            },
            [served](std::exception_ptr) { served->set_value(); });
    }

    void connect_raw(const std::string& bytes) {
        serve_next();
        client_.connect(acceptor_.local_endpoint());
        send(bytes);
    }

    void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Fills `out` from the socket; false once the server has closed the connection or nothing
    // came for a long time (a server that never answers fails the test instead of hanging it).
    bool receive(std::span<char> out) {
        while (!out.empty()) {
            pollfd ready{client_.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 20'000) != 1) return false;
            const ssize_t n = ::recv(client_.native_handle(), out.data(), out.size(), 0);
            if (n <= 0) {
                closed_ = n == 0;
                return false;
            }
            out = out.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads frames until `done` holds for one of them or the connection ends; closed_ tells
    // whether the server ended it.
    std::vector<Frame> read_frames(const std::function<bool(const Frame&)>& done = {}) {
        std::vector<Frame> frames;
        for (;;) {
            std::array<char, 9> raw;
            if (!receive(raw)) return frames;
            const auto header = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[i]); };
            Frame next;
            next.payload.resize((header(0) << 16) | (header(1) << 8) | header(2));
            if (!receive(next.payload)) return frames;
            next.type = header(3);
            next.flags = header(4);
            next.stream =
                ((header(5) & 0x7f) << 24) | (header(6) << 16) | (header(7) << 8) | header(8);
            frames.push_back(std::move(next));
            if (done && done(frames.back())) return frames;
        }
    }

    static std::optional<Frame> first_of(const std::vector<Frame>& frames, std::uint8_t type,
                                         std::uint32_t stream = 0) {
        for (const auto& f : frames) {
            if (f.type == type && f.stream == stream) return f;
        }
        return std::nullopt;
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    tcp::acceptor acceptor_{context_};
    tcp::socket client_{context_};
    Router router_;
    std::atomic<int> handlers_started_{0};
    bool closed_ = false;
    std::future<void> served_;
    std::vector<std::thread> threads_;
};

struct SentAway {
    const char* name;
    std::string after_preface;
    // A stream the server answers before it sends the connection away.
    std::optional<std::uint32_t> answered;
};

void PrintTo(const SentAway& sent, std::ostream* out) { *out << sent.name; }

class IdleOrStuck : public Http2Limits, public ::testing::WithParamInterface<SentAway> {};

TEST_P(IdleOrStuck, GetsGoawayAndIsClosed) {
    connect_raw(preface() + GetParam().after_preface);
    const auto frames = read_frames();
    EXPECT_TRUE(closed_);
    const auto goaway = first_of(frames, NGHTTP2_GOAWAY);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->error_code(), NGHTTP2_NO_ERROR);
    if (auto stream = GetParam().answered) {
        const auto answer = first_of(frames, NGHTTP2_HEADERS, *stream);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->flags & NGHTTP2_FLAG_END_STREAM);
    }
    EXPECT_EQ(handlers_started_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Http2Limits, IdleOrStuck,
    ::testing::Values(SentAway{"NothingAfterThePreface", "", std::nullopt},
                      SentAway{"SilentAfterAnAnsweredRequest", request_head(1, true, false), 1u},
                      // Only the frame header of a PING: a trickle of bytes is not a frame.
                      SentAway{"PartOfAFrame",
                               frame(NGHTTP2_PING, 0, 0, std::string(8, '\0')).substr(0, 5),
                               std::nullopt},
                      // HEADERS without END_HEADERS: the rest of the head never comes.
                      SentAway{"UnfinishedRequestHead",
                               frame(NGHTTP2_HEADERS, 0, 1, request_block(true, "/upload")),
                               std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Http2Limits, StalledUploadOutlivesTheTimeOut) {
    serve_next();
    Http2TestClient client(acceptor_.local_endpoint());
    const std::string body(100'000, 'b');
    const auto id = client.submit("POST", "/upload", {}, body, 1000);
    ASSERT_TRUE(client.run_until([&] { return client.exchange(id).upload->sent == 1000; }));
    ASSERT_TRUE(client.ping_round_trip());
    // Many time-outs long, with nothing sent: the open stream keeps the connection.
    std::this_thread::sleep_for(10 * head_timeout);
    client.allow(id, body.size());
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).status, 200);
    EXPECT_EQ(client.exchange(id).body, std::to_string(body.size()));
}

// All of the shared part of the body budget, as other uploads would hold it.
std::size_t take_shared(BodyBudget& budget) {
    std::size_t taken = 0;
    while (budget.try_acquire(BufferPool::smallest)) taken += BufferPool::smallest;
    return taken;
}

// A new connection the budget has no room for waits with nothing of its own, not even a session:
// its client hears nothing and its bytes wait in the socket, since RFC 9113 lets it send 64 KiB
// before it hears from us. Paid within the head time-out, it is served, and gives everything back.
TEST_F(Http2Limits, ConnectionWaitsForTheBodyBudgetBeforeItReads) {
    BodyBudget& budget = BodyBudget::process();
    const std::size_t taken = take_shared(budget);
    serve_next();
    Http2TestClient client(acceptor_.local_endpoint());
    const std::string body(300'000, 'b');
    const auto id = client.submit("POST", "/upload", {}, body);
    client.run_until([] { return false; }, head_timeout / 2);
    EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE),
              static_cast<std::uint32_t>(NGHTTP2_INITIAL_WINDOW_SIZE))
        << "the server spoke before it had paid";
    EXPECT_EQ(handlers_started_, 0);

    budget.release(taken);
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).body, std::to_string(body.size()));
    client.disconnect();
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(budget.granted(), 0u);
}

// The wait is bounded: a connection the budget has no room for within the body idle limit is let
// go, holding nothing. Without a limit, steady HTTP/1.1 load kept new connections, dead ones
// included, waiting for ever.
TEST_F(Http2Limits, ConnectionWaitingForTheBudgetIsLetGoAtTheBodyIdleLimit) {
    BodyBudget& budget = BodyBudget::process();
    const std::size_t taken = take_shared(budget);
    serve_next();
    Http2TestClient client(acceptor_.local_endpoint());
    client.submit("POST", "/upload", {}, std::string(1000, 'b'));
    EXPECT_EQ(served_.wait_for(2 * budget_wait), std::future_status::ready);
    EXPECT_EQ(budget.granted(), taken);
    EXPECT_TRUE(budget.contended() == false);
    budget.release(taken);
}

// Connections that have been answered and sit idle hold none of the body budget: they read again
// only once their client sends and they have paid for what it may send.
TEST_F(Http2Limits, IdleConnectionsHoldNoneOfTheBudget) {
    std::vector<std::unique_ptr<Http2TestClient>> clients;
    for (int i = 0; i < 300; ++i) {
        serve_next();
        auto& client =
            *clients.emplace_back(std::make_unique<Http2TestClient>(acceptor_.local_endpoint()));
        const auto id = client.submit("GET", "/");
        ASSERT_TRUE(client.run_until_closed(id));
        ASSERT_TRUE(client.ping_round_trip());
    }
    EXPECT_EQ(BodyBudget::process().granted(), 0u);
    // And each of them is served again.
    const auto again = clients.front()->submit("GET", "/");
    ASSERT_TRUE(clients.front()->run_until_closed(again));
}

TEST_F(Http2Limits, ResetFloodEndsTheConnection) {
    std::string flood = preface();
    for (std::uint32_t i = 0; i < 2 * http2_limits::reset_burst; ++i) {
        flood += request_head(2 * i + 1, false) + reset(2 * i + 1);
    }
    connect_raw(flood);
    const auto frames = read_frames();
    EXPECT_TRUE(closed_);
    const auto goaway = first_of(frames, NGHTTP2_GOAWAY);
    ASSERT_TRUE(goaway);
    EXPECT_NE(goaway->error_code(), NGHTTP2_NO_ERROR);
}

TEST_F(Http2Limits, ResetsWithinTheBurstLeaveTheConnectionServing) {
    std::string resets = preface();
    const std::uint32_t count = http2_limits::reset_burst / 2;
    for (std::uint32_t i = 0; i < count; ++i) {
        resets += request_head(2 * i + 1, false) + reset(2 * i + 1);
    }
    const std::uint32_t last = 2 * count + 1;
    connect_raw(resets + request_head(last, true, false));
    const auto frames = read_frames([&](const Frame& f) {
        return f.type == NGHTTP2_GOAWAY || (f.type == NGHTTP2_HEADERS && f.stream == last);
    });
    EXPECT_FALSE(first_of(frames, NGHTTP2_GOAWAY));
    EXPECT_TRUE(first_of(frames, NGHTTP2_HEADERS, last));
}

TEST_F(Http2Limits, StreamsBeyondTheAnnouncedLimitAreRefused) {
    std::string opened = preface();
    const std::uint32_t count = http2_limits::max_concurrent_streams + 1;
    for (std::uint32_t i = 0; i < count; ++i) opened += request_head(2 * i + 1, false);
    connect_raw(opened);
    const std::uint32_t extra = 2 * count - 1;
    const auto frames = read_frames(
        [&](const Frame& f) { return f.type == NGHTTP2_GOAWAY || f.type == NGHTTP2_RST_STREAM; });
    const auto refused = first_of(frames, NGHTTP2_RST_STREAM, extra);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error_code(), NGHTTP2_REFUSED_STREAM);
}

}  // namespace
