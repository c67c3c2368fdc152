// HTTP/1.x connections driven with raw bytes over a loopback socket, through the real protocol
// sniffing and router.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/router.hpp"
#include "http/serve.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace bookdrop::http;
using namespace std::chrono_literals;

namespace {

asio::awaitable<Response> echo(Request& request) {
    std::string received;
    for (;;) {
        auto chunk = co_await request.body.next_chunk();
        if (!chunk) co_return Response::text(500, "body error: " + chunk.error().message());
        if (chunk->empty()) break;
        received += *chunk;
    }
    co_return Response::text(200, "got " + std::to_string(received.size()) + ":" + received);
}

// Short enough to test slow clients, long enough for every other exchange here.
constexpr auto head_timeout = 1s;
constexpr auto body_idle_limit = 500ms;

class Http1Connection : public ::testing::Test {
protected:
    void SetUp() override {
        router_.add("POST", "/echo", echo);
        router_.add("POST", "/reject", [](Request&) -> asio::awaitable<Response> {
            co_return Response::text(415, "no thanks");
        });
        router_.add("POST", "/linger", [this](Request& request) -> asio::awaitable<Response> {
            while (true) {
                auto chunk = co_await request.body.next_chunk();
                if (!chunk || chunk->empty()) break;
            }
            asio::steady_timer wait(co_await asio::this_coro::executor, 10s);
            auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            cancelled_.set_value(ec == asio::error::operation_aborted);
            co_return Response::empty(200);
        });
        router_.add("POST", "/pause", [](Request& request) -> asio::awaitable<Response> {
            while (true) {
                auto chunk = co_await request.body.next_chunk();
                if (!chunk || chunk->empty()) break;
            }
            asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
            auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return Response::text(200, ec ? "stopped" : "paused");
        });
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        asio::co_spawn(context_, accept_one(), asio::detached);
        runner_ = std::thread([this] { context_.run_for(30s); });
        client_.connect(acceptor_.local_endpoint());
        // A server that never answers fails the test instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    void TearDown() override {
        boost::system::error_code ignored;
        client_.close(ignored);
        runner_.join();
    }

    asio::awaitable<void> accept_one() {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        co_await serve_connection(std::move(socket), router_,
                                  ServerLimits{.head = head_timeout, .body_idle = body_idle_limit});
    }

    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Everything the server sends until it closes the connection.
    std::string read_all() {
        std::string out;
        boost::system::error_code ec;
        asio::read(client_, asio::dynamic_buffer(out), ec);
        return out;
    }

    asio::io_context context_;
    tcp::acceptor acceptor_{context_};
    tcp::socket client_{context_};
    Router router_;
    std::promise<bool> cancelled_;
    std::thread runner_;
};

TEST_F(Http1Connection, RoutesAndKeepsTheConnectionForPipelinedRequests) {
    send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"
         "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /elsewhere?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    const std::string out = read_all();
    EXPECT_EQ(out.find("HTTP/1.1 405 Method Not Allowed\r\n"), 0u) << out;
    const auto head_answer = out.find("HTTP/1.1 405", 1);
    ASSERT_NE(head_answer, std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Allow: POST\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\ngot 5:hello"), std::string::npos) << out;
}

TEST_F(Http1Connection, ReadsChunkedBodiesFedOneByteAtATime) {
    const std::string request =
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n";
    for (char c : request) send(std::string_view(&c, 1));
    EXPECT_NE(read_all().find("got 7:abcdefg"), std::string::npos);
}

TEST_F(Http1Connection, SendsContinueOnlyWhenTheHandlerWantsTheBody) {
    send("POST /reject HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
    const std::string rejected = read_all();
    EXPECT_EQ(rejected.find("HTTP/1.1 415"), 0u) << rejected;
    EXPECT_EQ(rejected.find("100 Continue"), std::string::npos);
    // The unread body would be taken for a next request, so the server ends the connection.
    EXPECT_NE(rejected.find("Connection: close"), std::string::npos) << rejected;
}

TEST_F(Http1Connection, AnswersContinueBeforeReadingAnAcceptedBody) {
    send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
         "Connection: close\r\n\r\n");
    std::string interim(25, '\0');
    asio::read(client_, asio::buffer(interim));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    send("ok");
    EXPECT_NE(read_all().find("got 2:ok"), std::string::npos);
}

TEST_F(Http1Connection, ABodyCutShortIsAnError) {
    send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    client_.shutdown(tcp::socket::shutdown_send);
    const std::string out = read_all();
    EXPECT_NE(out.find("body error"), std::string::npos) << out;
}

TEST_F(Http1Connection, MalformedAndOversizedHeadsAreRefused) {
    send("GARBAGE\r\n\r\n");
    EXPECT_EQ(read_all().find("HTTP/1.1 400"), 0u);
}

TEST_F(Http1Connection, OversizedHeadGets431) {
    send("GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(read_all().find("HTTP/1.1 431"), 0u);
}

// A plain close looks exactly like a client that only shut its sending side and waits for the
// answer, so only a reset says the client has gone.
TEST_F(Http1Connection, AClientThatResetsTheConnectionStopsItsHandler) {
    send("POST /linger HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    auto cancelled = cancelled_.get_future();
    std::this_thread::sleep_for(100ms);
    client_.set_option(asio::socket_base::linger(true, 0));
    client_.close();
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
}

TEST_F(Http1Connection, AClientThatHalfClosesAfterItsRequestIsAnswered) {
    send("POST /pause HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    client_.shutdown(tcp::socket::shutdown_send);
    const std::string out = read_all();
    EXPECT_EQ(out.find("HTTP/1.1 200"), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\npaused"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

class SlowClient : public Http1Connection, public ::testing::WithParamInterface<const char*> {};

TEST_P(SlowClient, IsDisconnectedWhenNoWholeHeadArrivesInTime) {
    send(GetParam());
    std::string out;
    boost::system::error_code ec;
    asio::read(client_, asio::dynamic_buffer(out), ec);
    // End of stream from the server, not our own receive time-out.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(SilentOrTrickling, SlowClient,
                         ::testing::Values("", "G", "PRI * HTTP/2.0\r\n",
                                           "GET / HTTP/1.1\r\nHost: x\r\n"));

// Bodies that stop wherever they may: whatever the connection holds of them (bytes after the
// head, a chunk's CRLF, half a size line), the handler's wait fails once the limit has passed.
class StalledBody : public Http1Connection, public ::testing::WithParamInterface<const char*> {};

TEST_P(StalledBody, FailsAsIdleAtTheBodyIdleLimit) {
    const auto started = std::chrono::steady_clock::now();
    send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + GetParam());
    const std::string out = read_all();
    EXPECT_GE(std::chrono::steady_clock::now() - started, body_idle_limit);
    EXPECT_NE(out.find("body error: no body bytes arrived within the idle limit"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Anywhere, StalledBody,
                         ::testing::Values("Content-Length: 10\r\n\r\n",
                                           "Content-Length: 10\r\n\r\nabc",
                                           "Transfer-Encoding: chunked\r\n\r\n",
                                           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
                                           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1",
                                           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc",
                                           "Transfer-Encoding: chunked\r\n\r\n3;ext"));

}  // namespace

namespace {

// What a client sends a while after its first request was answered, and what it should get.
struct FollowUp {
    const char* bytes;
    const char* second_answer;  // null: the connection ends without one
};

class KeptAliveClient : public Http1Connection, public ::testing::WithParamInterface<FollowUp> {};

TEST_P(KeptAliveClient, IsServedOrDisconnectedWhenItsNextHeadIsLate) {
    send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    // Long enough for the answer to be out and the connection to wait for the next request.
    std::this_thread::sleep_for(300ms);
    send(GetParam().bytes);
    const std::string out = read_all();
    const auto first = out.find("\r\n\r\ngot 2:hi");
    ASSERT_NE(first, std::string::npos) << out;
    const std::string rest = out.substr(first + 12);
    if (GetParam().second_answer) {
        EXPECT_EQ(rest.find("HTTP/1.1 200"), 0u) << out;
        EXPECT_NE(rest.find(GetParam().second_answer), std::string::npos) << out;
    } else {
        EXPECT_EQ(rest, "") << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    NextRequest, KeptAliveClient,
    ::testing::Values(FollowUp{"", nullptr}, FollowUp{"GET / HTTP/1.1\r\nHost: x\r\n", nullptr},
                      FollowUp{"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nbye",
                               "got 3:bye"}));

}  // namespace
