// The HTTP/2 connection driven by an nghttp2 client over a loopback socket, with handlers that
// hold, reject or abandon their bodies; and once through the real curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "http/body/body_budget.hpp"
#include "http/body/buffer_pool.hpp"
#include "http/h2/error.hpp"
#include "http/h2/session.hpp"
#include "http/h2/test_client.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/serve.hpp"
#include "logging/front_end.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace bookdrop::http;
using namespace std::chrono_literals;
using bookdrop::http::testing::Fields;
using bookdrop::http::testing::Http2TestClient;

namespace {

constexpr std::size_t MiB = 1 << 20;
constexpr auto stream_window = static_cast<std::size_t>(http2_limits::stream_window);
constexpr auto connection_window = static_cast<std::size_t>(http2_limits::connection_window);

std::string payload(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

class Digest {
  public:
    void add(std::string_view bytes) {
        size_ += bytes.size();
        for (unsigned char c : bytes) hash_ = (hash_ ^ c) * 1099511628211ull;
    }
    std::string text() const {
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash_));
        return std::to_string(size_) + " " + hex;
    }

  private:
    std::size_t size_ = 0;
    std::uint64_t hash_ = 14695981039346656037ull;
};

std::string digest_of(std::string_view bytes) {
    Digest digest;
    digest.add(bytes);
    return digest.text();
}

asio::awaitable<Response> digest_response(RequestBody& body) {
    Digest digest;
    for (;;) {
        auto chunk = co_await body.next_chunk();
        if (!chunk) co_return Response::text(500, "body error: " + chunk.error().message());
        if (chunk->empty()) break;
        digest.add(*chunk);
    }
    co_return Response::text(200, digest.text());
}

// Holds handlers until the test lets them go on.
class Gate {
  public:
    void open() { open_ = true; }
    void close() { open_ = false; }
    asio::awaitable<void> wait() {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (!open_) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
    }

  private:
    std::atomic<bool> open_{false};
};

struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
};

template <class T>
bool ready(const std::future<T>& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

std::pair<int, std::string> run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, out};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    return {::pclose(pipe), out};
}

class Http2Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        router_.add("POST", "/upload",
                    [](Request& request) { return digest_response(request.body); });
        router_.add("POST", "/gated", [this](Request& request) -> asio::awaitable<Response> {
            co_await gate_.wait();
            const bool buffered = request.body.data_ready();
            Response response = co_await digest_response(request.body);
            response.body = (buffered ? "ready " : "not ready ") + response.body;
            co_return response;
        });
        // Stops, holding a chunk, once a mebibyte has gone through, as one held up by its storage.
        router_.add("POST", "/stall", [this](Request& request) -> asio::awaitable<Response> {
            Digest digest;
            for (std::size_t taken = 0;;) {
                auto chunk = co_await request.body.next_chunk();
                if (!chunk) co_return Response::text(400, chunk.error().message());
                if (chunk->empty()) break;
                digest.add(*chunk);
                taken += chunk->size();
                if (taken >= MiB) co_await gate_.wait();
            }
            co_return Response::text(200, digest.text());
        });
        router_.add("POST", "/reject", [this](Request&) -> asio::awaitable<Response> {
            co_await gate_.wait();
            co_return Response::text(415, "Unsupported Media Type");
        });
        router_.add("POST", "/record", [this](Request& request) -> asio::awaitable<Response> {
            SetOnExit finished{handler_finished_};
            co_await asio::this_coro::throw_if_cancelled(false);
            boost::system::error_code error;
            for (bool first = true;; first = false) {
                auto chunk = co_await request.body.next_chunk();
                if (!chunk) {
                    error = chunk.error();
                    break;
                }
                if (chunk->empty()) break;
                if (first) started_.set_value();
            }
            // Long enough to outlive the connection, were it not waiting for its handlers.
            asio::steady_timer linger(co_await asio::this_coro::executor, 50ms);
            co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
            outcome_.set_value(error);
            co_return Response::empty(200);
        });
        // Takes each chunk as soon as the gate is open, and holds it while the gate is closed.
        router_.add("POST", "/valve", [this](Request& request) -> asio::awaitable<Response> {
            for (;;) {
                auto chunk = co_await request.body.next_chunk();
                if (!chunk) co_return Response::text(400, chunk.error().message());
                if (chunk->empty()) break;
                co_await gate_.wait();
            }
            co_return Response::empty(200);
        });
        router_.add("POST", "/linger", [this](Request& request) -> asio::awaitable<Response> {
            co_await digest_response(request.body);
            started_.set_value();
            asio::steady_timer scan(co_await asio::this_coro::executor, 1h);
            auto [ec] = co_await scan.async_wait(asio::as_tuple(asio::use_awaitable));
            outcome_.set_value(ec);
            co_return Response::empty(200);
        });
        router_.add("GET", "/head", [](Request& request) -> asio::awaitable<Response> {
            co_return Response::text(
                200, request.method + " " + request.target +
                         " host=" + std::string(request.headers.find("host").value_or("-")) +
                         " probe=" + std::string(request.headers.find("x-probe").value_or("-")));
        });
        router_.add("GET", "/large", [](Request&) -> asio::awaitable<Response> {
            co_return Response::text(200, std::string(64 * MiB, 'x'));
        });
        router_.add("POST", "/throw", [](Request&) -> asio::awaitable<Response> {
            throw std::runtime_error("handler broke");
            co_return Response::empty(200);
        });
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Two threads, so a connection that strays off its strand shows up.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }

    void TearDown() override {
        client_.reset();
        if (served_.valid()) {
            EXPECT_EQ(served_.wait_for(20s), std::future_status::ready) << "connection never ended";
        }
        gate_.open();
        work_.reset();
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // Opens a client connection and serves its server side as the listener would, once the
    // preface has been read.
    Http2TestClient& connect(ServerLimits::Duration send_limit = ServerLimits{}.send,
                             std::int32_t receive_window = NGHTTP2_INITIAL_WINDOW_SIZE) {
        client_.emplace(acceptor_.local_endpoint(), receive_window);
        tcp::socket server = acceptor_.accept();
        std::string prefix(NGHTTP2_CLIENT_MAGIC_LEN, '\0');
        asio::read(server, asio::buffer(prefix));
        auto served = std::make_shared<std::promise<bool>>();
        served_ = served->get_future();
        asio::co_spawn(
            asio::make_strand(context_),
            serve_http2(std::move(server), std::move(prefix), router_,
                        ServerLimits{.send = send_limit}),
            [this, served](std::exception_ptr) { served->set_value(handler_finished_); });
        return *client_;
    }

    // One round trip over a long link: the client sends all the window it has, then hears what
    // came back. Returns the stream's window by then.
    static std::int32_t long_round_trip(Http2TestClient& client, std::int32_t id) {
        // Until its head has gone out the stream has no window (-1).
        client.allow(id, static_cast<std::size_t>(std::max(client.send_window(id), 0)));
        client.run_until([] { return false; }, 40ms);
        return client.send_window(id);
    }

    // Lets the client fill the stream window the server announced, and no more.
    ::testing::AssertionResult fills_stream_window(Http2TestClient& client, std::int32_t id) {
        const bool full = client.run_until([&] {
            return client.server_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) == stream_window &&
                   client.send_window(id) == 0;
        });
        if (!full) return ::testing::AssertionFailure() << "the stream window never filled";
        return ::testing::AssertionSuccess();
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    tcp::acceptor acceptor_{context_};
    std::uint16_t port_ = 0;
    Router router_;
    Gate gate_;
    std::promise<void> started_;
    std::promise<boost::system::error_code> outcome_;
    std::atomic<bool> handler_finished_{false};
    std::future<bool> served_;
    std::optional<Http2TestClient> client_;
    std::vector<std::thread> threads_;
};

TEST_F(Http2Connection, AnswersEveryRouteOnConcurrentStreams) {
    Fields oversized;
    for (int i = 0; i < 70; ++i)
        oversized.emplace_back("x-filler-" + std::to_string(i), std::string(1000, 'a'));
    struct Case {
        std::string method;
        std::string path;
        Fields fields;
        std::optional<std::string> body;
        int status;
        std::optional<std::string> allow;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"GET", "/upload", {}, {}, 405, "POST", ""},
        {"HEAD", "/upload", {}, {}, 405, "POST", ""},
        {"POST", "/upload/extra", {}, "body", 404, {}, ""},
        {"GET", "/?upload", {}, {}, 404, {}, ""},
        {"POST", "/throw", {}, "body", 500, {}, "Internal Server Error"},
        {"POST", "/upload?format=Novel", {}, "hello", 200, {}, digest_of("hello")},
        {"POST", "/upload", {}, "", 200, {}, digest_of("")},
        {"GET",
         "/head?x=1",
         {{"x-probe", "yes"}},
         {},
         200,
         {},
         "GET /head?x=1 host=127.0.0.1:" + std::to_string(port_) + " probe=yes"},
        {"GET", "/head", oversized, {}, 431, {}, ""},
    };
    auto& client = connect();
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) ids.push_back(client.submit(c.method, c.path, c.fields, c.body));
    ASSERT_TRUE(client.run_until([&] {
        for (auto id : ids) {
            if (!client.exchange(id).closed) return false;
        }
        return true;
    }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& exchange = client.exchange(ids[i]);
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(exchange.status, c.status);
        EXPECT_EQ(exchange.header("allow"), c.allow);
        EXPECT_EQ(exchange.body, c.answer);
        EXPECT_EQ(exchange.header("content-length"), std::to_string(c.answer.size()));
        EXPECT_TRUE(exchange.answered);
    }
}

TEST_F(Http2Connection, BodyLargerThanBothWindowsArrivesWhole) {
    auto& client = connect();
    const std::string body = payload(connection_window + stream_window + 123, 1);
    const auto id =
        client.submit("POST", "/upload", {{"content-type", "application/epub+zip"}}, body);
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).status, 200);
    EXPECT_EQ(client.exchange(id).body, digest_of(body));
}

TEST_F(Http2Connection, WindowReopensOnlyAsTheHandlerConsumes) {
    auto& client = connect();
    const std::string body = payload(2 * stream_window, 2);
    const auto id = client.submit("POST", "/gated", {}, body);
    ASSERT_TRUE(fills_stream_window(client, id));
    // Everything the server did about those bytes is answered before the second PING is.
    ASSERT_TRUE(client.ping_round_trip());
    ASSERT_TRUE(client.ping_round_trip());
    EXPECT_EQ(client.exchange(id).upload->sent, stream_window);
    EXPECT_EQ(client.send_window(id), 0);

    gate_.open();
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).body, "ready " + digest_of(body));
}

// A client that sends its whole window and then waits a round trip, as one behind a long link
// does: its window grows beyond what the shared part of the budget holds, and stops growing once
// that part is more than half used.
TEST_F(Http2Connection, WindowGrowsOverALongRoundTripWhileTheBudgetHasRoom) {
#if defined(__SANITIZE_THREAD__)
    // Each round gives the server 40 ms to take a whole window, which a build ten times slower
    // does not always manage; the growth rule is the same in every build.
    GTEST_SKIP() << "a round trip of 40 ms is too short under ThreadSanitizer";
#endif
    constexpr std::size_t beyond_shared = 2 * BodyBudget::shared_bytes;
    auto& client = connect();
    const auto id = client.submit("POST", "/record", {}, std::string(256 * MiB, 'x'), 0);
    const auto round = [&] { return static_cast<std::size_t>(long_round_trip(client, id)); };
    std::size_t window = 0;
    for (int i = 0; i < 60 && window < beyond_shared; ++i) window = round();
    ASSERT_GE(window, beyond_shared);
    EXPECT_GE(static_cast<std::size_t>(client.connection_send_window()), beyond_shared);

    // Others hold most of the shared part: the window keeps its size but grows no more.
    BodyBudget& budget = BodyBudget::process();
    ASSERT_TRUE(budget.try_acquire(BodyBudget::shared_bytes / 2 + 1));
    const std::size_t held_at = round();
    for (int i = 0; i < 4; ++i) EXPECT_LE(round(), held_at);
    budget.release(BodyBudget::shared_bytes / 2 + 1);

    client.allow(id, 256 * MiB);
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).status, 200);
}

// Below 2 MiB the rate does not matter, so a window doubles each time it has come back once, as
// TCP's slow start does: through a 2 ms relay, waiting for a second window at each size made the
// ramp to 4 MiB take a tenth of a 256 MiB upload's time.
TEST_F(Http2Connection, SmallWindowDoublesEveryRoundTrip) {
    auto& client = connect();
    const auto id = client.submit("POST", "/record", {}, std::string(64 * MiB, 'x'), 0);
    std::vector<std::int32_t> windows;
    for (int i = 0; i < 8; ++i) windows.push_back(long_round_trip(client, id));
    const auto reached = std::find_if(windows.begin(), windows.end(), [](std::int32_t window) {
        return window >= std::int32_t{2 * MiB};
    });
    ASSERT_NE(reached, windows.end()) << "the window stayed at " << windows.back();
    // 128 KiB to 2 MiB is four doublings; the round that took the head out grants nothing.
    EXPECT_LE(reached - windows.begin(), 5) << "the window reached 2 MiB only in round "
                                            << reached - windows.begin() + 1;
    client.allow(id, 64 * MiB);
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).status, 200);
}

// The reader pauses while a busy handler has a whole chunk waiting; a handler held up by its
// storage must not hold up the connection's other requests with it.
TEST_F(Http2Connection, HandlerHeldUpByItsStorageDoesNotHoldUpTheConnection) {
    auto& client = connect();
    const std::string body = payload(8 * MiB, 9);
    const auto upload = client.submit("POST", "/stall", {}, body, 0);
    // Rounds as over a long link, so the window grows past what the held chunk leaves.
    for (int i = 0; i < 8; ++i) long_round_trip(client, upload);
    const auto other = client.submit("GET", "/head");
    ASSERT_TRUE(client.run_until([&] { return client.exchange(other).closed; }, 5s));
    EXPECT_EQ(client.exchange(other).status, 200);
    EXPECT_FALSE(client.exchange(upload).closed);

    gate_.open();
    client.allow(upload, body.size());
    ASSERT_TRUE(client.run_until_closed(upload));
    EXPECT_EQ(client.exchange(upload).body, digest_of(body));
}

// A window grown over a long round trip, then a quiet client while someone else waits for the
// budget. The client keeps the credit it was given (it cannot be taken back), but it can never
// make the server hold more than that: sending all of it at once to a handler that holds every
// chunk, the bytes held stay within the credit granted, and the credit within the budget. Once
// the handler goes on, what comes back goes to the waiter, and with the connection gone every
// byte of credit is back, exactly once.
TEST_F(Http2Connection, QuietClientWithAGrownWindowCanNeverMakeTheServerHoldMoreThanItsCredit) {
    BodyBudget& budget = BodyBudget::process();
    gate_.open();
    auto& client = connect();
    const auto id = client.submit("POST", "/valve", {}, std::string(64 * MiB, 'x'), 0);
    std::int32_t window = 0;
    for (int i = 0; i < 60 && window < std::int32_t{2 * MiB}; ++i) {
        window = long_round_trip(client, id);
    }
    ASSERT_GE(window, std::int32_t{2 * MiB});

    // The client goes quiet; everything else of the shared part is taken, and one more waits.
    gate_.close();
    std::size_t rest = 0;
    while (budget.try_acquire(BufferPool::smallest)) rest += BufferPool::smallest;
    std::promise<void> waiter_served;
    asio::co_spawn(
        context_,
        [&]() -> asio::awaitable<void> {
            if (!co_await budget.acquire((64 * 1024))) waiter_served.set_value();
        },
        asio::detached);
    auto served = waiter_served.get_future();
    ASSERT_TRUE(client.run_until([&] { return budget.contended(); }, 5s));

    // All its credit at once.
    client.allow(id, 64 * MiB);
    client.run_until([] { return false; }, 200ms);
    ASSERT_TRUE(client.ping_round_trip());
    EXPECT_GT(budget.held(), 0u);
    EXPECT_LE(budget.held(), budget.granted());
    EXPECT_LE(budget.granted(), BodyBudget::shared_bytes + BodyBudget::growth_bytes);
    EXPECT_EQ(client.connection_send_window(), 0) << "credit re-granted while someone waits";

    gate_.open();
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready) << "the waiter was never served";
    budget.release((64 * 1024) + rest);
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).status, 200);
    client_.reset();
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(budget.granted(), 0u);
}

// Every byte of credit comes back once the connection is gone, however the client spent it: on
// data, on padding, or on DATA for a stream the server had already answered and reset.
TEST_F(Http2Connection, CreditIsRepaidExactlyOnceForDataPaddingAndDataOnClosedStreams) {
    struct Case {
        const char* name;
        std::size_t padding;
        const char* route;
        int status;
    };
    const Case cases[] = {{"data", 0, "/upload", 200},
                          {"padding", 255, "/upload", 200},
                          {"closed stream", 0, "/reject", 415}};
    BodyBudget& budget = BodyBudget::process();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gate_.open();
        auto& client = connect();
        if (c.padding > 0) client.pad_data(256, c.padding);
        const auto id = client.submit("POST", c.route, {}, payload(3 * MiB, 5));
        ASSERT_TRUE(client.run_until_closed(id));
        EXPECT_EQ(client.exchange(id).status, c.status);
        // DATA still on its way to the closed stream.
        client.run_until([] { return false; }, 50ms);
        ASSERT_TRUE(client.ping_round_trip());
        EXPECT_LE(budget.granted(), BodyBudget::shared_bytes + BodyBudget::growth_bytes);
        client_.reset();
        ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(budget.granted(), 0u);
        EXPECT_EQ(budget.held(), 0u);
    }
}

TEST_F(Http2Connection, UploadsOnOneConnectionProceedIndependently) {
    auto& client = connect();
    const std::string held_body = payload(2 * stream_window, 3);
    const std::string free_body = payload(2 * MiB + 7, 4);
    const auto held = client.submit("POST", "/gated", {}, held_body);
    const auto free = client.submit("POST", "/upload", {}, free_body);
    ASSERT_TRUE(client.run_until_closed(free));
    EXPECT_EQ(client.exchange(free).body, digest_of(free_body));
    EXPECT_FALSE(client.exchange(held).closed);

    gate_.open();
    ASSERT_TRUE(client.run_until_closed(held));
    EXPECT_EQ(client.exchange(held).body, "ready " + digest_of(held_body));
}

TEST_F(Http2Connection, ResetMidBodyFailsTheNextChunkAndSparesTheConnection) {
    auto& client = connect();
    const auto id = client.submit("POST", "/record", {}, payload(MiB, 5), 100 * 1024);
    auto started = started_.get_future();
    ASSERT_TRUE(client.run_until([&] { return ready(started); }));
    client.reset(id, NGHTTP2_CANCEL);
    auto outcome = outcome_.get_future();
    ASSERT_TRUE(client.run_until([&] { return ready(outcome); }));
    EXPECT_EQ(outcome.get(), make_error_code(Http2Error::stream_reset));
    EXPECT_EQ(client.exchange(id).status, 0);

    const auto next = client.submit("GET", "/elsewhere");
    ASSERT_TRUE(client.run_until_closed(next));
    EXPECT_EQ(client.exchange(next).status, 404);
}

TEST_F(Http2Connection, AbandonedRequestStopsItsHandler) {
    auto& client = connect();
    const auto id = client.submit("POST", "/linger", {}, payload(300 * 1024, 6));
    auto started = started_.get_future();
    ASSERT_TRUE(client.run_until([&] { return ready(started); }));
    client.reset(id, NGHTTP2_CANCEL);
    auto outcome = outcome_.get_future();
    ASSERT_TRUE(client.run_until([&] { return ready(outcome); }));
    EXPECT_EQ(outcome.get(), asio::error::operation_aborted);
}

TEST_F(Http2Connection, ClientGoneMidBodyFailsTheBodyAndTheConnectionOutlivesTheHandler) {
    auto& client = connect();
    client.submit("POST", "/record", {}, payload(MiB, 7), 100 * 1024);
    auto started = started_.get_future();
    ASSERT_TRUE(client.run_until([&] { return ready(started); }));
    client.disconnect();
    auto outcome = outcome_.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(served_.get()) << "the connection ended while its handler still ran";
}

TEST_F(Http2Connection, RejectionResetsTheStreamAndGivesItsBytesBackToTheConnection) {
    auto& client = connect();
    // Each round leaves a full stream window unread. Kept back, those bytes would leave the
    // connection window short of the next stream's window, and the next round would never fill
    // it; nothing of them stays held.
    for (std::uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        gate_.close();
        const std::string unwanted = payload(2 * stream_window, 10 + round);
        const auto id = client.submit("POST", "/reject", {}, unwanted);
        ASSERT_TRUE(fills_stream_window(client, id));
        gate_.open();
        ASSERT_TRUE(client.run_until_closed(id));
        ASSERT_TRUE(client.ping_round_trip());
        const auto& exchange = client.exchange(id);
        EXPECT_EQ(exchange.status, 415);
        EXPECT_EQ(exchange.body, "Unsupported Media Type");
        EXPECT_TRUE(exchange.answered);
        EXPECT_EQ(exchange.reset_by_server, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
        EXPECT_EQ(exchange.upload->sent, stream_window);
        EXPECT_EQ(BodyBudget::process().held(), 0u);
    }
}

TEST_F(Http2Connection, PaddedUploadBeyondEveryWindowArrivesWhole) {
    auto& client = connect();
    // Padding takes up window like data does; nghttp2 counts it as consumed on its own, so a
    // server that reopens windows by hand for data only lets it pile up until the client stalls.
    client.pad_data(256, 255);
    const std::string body = payload(9 * MiB, 21);
    const auto id = client.submit("POST", "/upload", {}, body);
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.exchange(id).status, 200);
    EXPECT_EQ(client.exchange(id).body, digest_of(body));
}

TEST_F(Http2Connection, ClientThatClosesItsSendingSideIsAnsweredForEveryWholeRequest) {
    auto& client = connect();
    const std::string whole = payload(300 * 1024, 22);
    const auto answered = client.submit("POST", "/upload", {}, whole);
    client.submit("POST", "/record", {}, payload(MiB, 23), 100 * 1024);
    auto started = started_.get_future();
    ASSERT_TRUE(client.run_until([&] {
        return ready(started) && client.exchange(answered).upload->sent == whole.size();
    }));
    client.close_sending();
    ASSERT_TRUE(client.run_until_closed(answered));
    EXPECT_EQ(client.exchange(answered).status, 200);
    EXPECT_EQ(client.exchange(answered).body, digest_of(whole));
    // The body it cut short is a client that left.
    auto outcome = outcome_.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), make_error_code(boost::beast::http::error::partial_message));
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
}

TEST_F(Http2Connection, WritesThatMakeNoProgressCloseTheConnection) {
    // The client opens windows far larger than the answer and then reads nothing, so only the
    // socket's buffers stop the server.
    auto& client = connect(300ms, 1 << 30);
    client.submit("GET", "/large");
    ASSERT_TRUE(client.run_until([] { return true; }));
    EXPECT_EQ(served_.wait_for(20s), std::future_status::ready);
}

TEST_F(Http2Connection, AnswersAZeroWindowHoldsAreCancelledThoughPingsGoOn) {
    // Heads leave, bodies never can; PINGs answered meanwhile move no answer.
    auto& client = connect(300ms, 0);
    const std::int32_t streams[] = {client.submit("GET", "/head"), client.submit("GET", "/head")};
    const auto started = std::chrono::steady_clock::now();
    auto all_closed = [&] {
        return std::all_of(std::begin(streams), std::end(streams),
                           [&](std::int32_t id) { return client.exchange(id).closed; });
    };
    while (!all_closed() && std::chrono::steady_clock::now() - started < 10s) {
        if (!client.ping_round_trip()) break;
        client.run_until([] { return false; }, 50ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    for (std::int32_t id : streams) {
        EXPECT_EQ(client.exchange(id).status, 200);
        EXPECT_EQ(client.exchange(id).body, "");
        EXPECT_EQ(client.exchange(id).reset_by_server, NGHTTP2_CANCEL);
    }
    // Nothing of the connection moves any more: it is sent away.
    EXPECT_EQ(served_.wait_for(20s), std::future_status::ready);
}

TEST_F(Http2Connection, StreamsBeyondTheUnsentAnswersItHoldsAreRefused) {
    // The answer owns far more than a connection may hold unsent, and the client lets none of
    // it out: the next stream is refused, safe for the client to send again.
    auto& client = connect(ServerLimits{}.send, 0);
    const auto held = client.submit("GET", "/large");
    ASSERT_TRUE(client.run_until([&] { return client.exchange(held).status != 0; }));
    const auto refused = client.submit("GET", "/head");
    ASSERT_TRUE(client.run_until_closed(refused));
    EXPECT_EQ(client.exchange(refused).status, 0);
    EXPECT_EQ(client.exchange(refused).reset_by_server, NGHTTP2_REFUSED_STREAM);
    // Once the answer is gone, streams are served again (an answer without a body, which the
    // closed window does not hold up).
    client.reset(held, NGHTTP2_CANCEL);
    ASSERT_TRUE(client.run_until_closed(held));
    ASSERT_TRUE(client.ping_round_trip());
    const auto served = client.submit("HEAD", "/head");
    ASSERT_TRUE(client.run_until_closed(served));
    EXPECT_NE(client.exchange(served).status, 0);
    EXPECT_EQ(client.exchange(served).reset_by_server, std::nullopt);
}

class RecordingSink : public bookdrop::LogSink {
  public:
    void write(const bookdrop::LogRecord& record) noexcept override {
        std::lock_guard lock(mutex_);
        if (record.target == http2_log_target) texts_.emplace_back(record.message);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(texts_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// The front end keeps the first sink for the life of the process; no other test of this program
// installs one.
RecordingSink& recording_sink() {
    static RecordingSink* const sink = [] {
        auto owned = std::make_unique<RecordingSink>();
        RecordingSink* raw = owned.get();
        bookdrop::front_end::install_sink(std::move(owned));
        return raw;
    }();
    return *sink;
}

bool any_has(const std::vector<std::string>& texts, std::string_view text) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

TEST_F(Http2Connection, DebugRecordsTellStreamsAndRequestsButNoContent) {
    RecordingSink& sink = recording_sink();
    sink.take();
    bookdrop::front_end::set_max_level(level_number(bookdrop::LogLevel::Debug));

    auto& client = connect();
    const auto answered = client.submit("POST", "/upload?series=Hidden",
                                        {{"authorization", "hunter2"}}, "private body");
    const auto reset = client.submit("POST", "/gated", {}, "more private body");
    ASSERT_TRUE(client.run_until_closed(answered));
    client.reset(reset, NGHTTP2_CANCEL);
    ASSERT_TRUE(client.run_until_closed(reset));
    client.disconnect();
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
    bookdrop::front_end::set_max_level(0);

    const auto texts = sink.take();
    EXPECT_TRUE(any_has(texts, "stream 1 opened"));
    EXPECT_TRUE(any_has(texts, "stream 1: request POST /upload"));
    EXPECT_TRUE(any_has(texts, "stream 3 reset by the client: CANCEL"));
    EXPECT_TRUE(any_has(texts, "stream 1 closed"));
    for (const auto& text : texts) {
        for (std::string_view secret : {"hunter2", "Hidden", "private"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST_F(Http2Connection, RealCurlClientUploadsAndIsRouted) {
    if (std::system("curl --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed";
    asio::co_spawn(context_, accept_loop(std::move(acceptor_), context_.get_executor(), router_),
                   asio::detached);
    const std::string body = payload(3 * MiB + 5, 9);
    const std::string file = ::testing::TempDir() + "bookdrop_http2_upload.bin";
    std::ofstream(file, std::ios::binary) << body;
    const std::string curl = "curl --http2-prior-knowledge -sS --max-time 20 ";
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/upload";

    const auto [upload_status, uploaded] = run_command(
        curl + "--data-binary @" + file + " -w '\\n%{http_code} %{http_version}' " + url);
    std::remove(file.c_str());
    EXPECT_EQ(upload_status, 0);
    EXPECT_EQ(uploaded, digest_of(body) + "\n200 2");

    const auto [head_status, head] = run_command(curl + "-o /dev/null -D - " + url);
    EXPECT_EQ(head_status, 0);
    EXPECT_EQ(head.rfind("HTTP/2 405", 0), 0u) << head;
    EXPECT_NE(head.find("allow: POST\r\n"), std::string::npos) << head;
}

}  // namespace
