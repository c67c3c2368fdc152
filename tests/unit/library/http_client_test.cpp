#include "library/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <algorithm>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "library/loopback_server.hpp"
#include "logging/front_end.hpp"

namespace bookdrop {
namespace {

namespace asio = boost::asio;
using testing_support::LoopbackServer;

HttpRequest request_to(const std::string& url) {
    auto parsed = parse_http_url(url);
    EXPECT_TRUE(parsed) << parsed.error();
    HttpRequest request;
    request.url = *parsed;
    return request;
}

// The client on an event loop of its own, run for one request at a time; a stop request
// cancels the wait as an abandoned upload does.
class LoopClient {
  public:
    LoopClient() : client_(create(context_)) {}

    HttpResult post(const HttpRequest& request, std::stop_token stop) {
        asio::cancellation_signal cancel;
        std::optional<HttpResult> result;
        asio::co_spawn(context_, client_.post(request),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [&](std::exception_ptr error, HttpResult answer) {
                               if (error) std::rethrow_exception(error);
                               result = std::move(answer);
                           }));
        std::stop_callback on_stop(stop, [&] {
            asio::post(context_, [&] { cancel.emit(asio::cancellation_type::terminal); });
        });
        context_.restart();
        context_.run();
        return std::move(*result);
    }

  private:
    static HttpClient create(asio::io_context& context) {
        auto client = HttpClient::create(context.get_executor());
        EXPECT_TRUE(client) << client.error();
        return std::move(*client);
    }

    asio::io_context context_;
    HttpClient client_;
};

LoopClient make_client() { return {}; }

// The request's head lines after the request line, names lower-cased.
std::vector<std::string> header_lines(const std::string& request) {
    std::vector<std::string> lines;
    std::size_t at = request.find("\r\n") + 2;
    for (auto end = request.find("\r\n", at); end != at && end != std::string::npos;
         end = request.find("\r\n", at)) {
        std::string line = request.substr(at, end - at);
        std::transform(
            line.begin(), line.begin() + static_cast<long>(line.find(':')), line.begin(),
            [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        lines.push_back(line);
        at = end + 2;
    }
    return lines;
}

const std::string ok_reply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=latin1\r\nContent-Length: 2\r\n\r\nhi";

TEST(HttpClient, SendsOnlyTheHeadersAskedForAndReadsTheAnswer) {
    LoopbackServer server([](const std::string&) { return ok_reply; });
    auto client = make_client();
    auto request = request_to(server.url("/a//b?c=d%20e#frag"));
    request.headers = {
        {"authorization", "tok en"}, {"content-type", "application/json"}, {"x-empty", ""}};
    request.body = R"({"folderPath":"/srv"})";
    const auto response = client.post(request, {});
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->content_type, "text/plain; charset=latin1");
    EXPECT_EQ(response->body, "hi");

    const auto received = server.requests().at(0);
    EXPECT_TRUE(received.starts_with("POST /a//b?c=d%20e HTTP/1.1\r\n")) << received;
    auto headers = header_lines(received);
    std::sort(headers.begin(), headers.end());
    const std::vector<std::string> expected{"accept: */*",
                                            "authorization: tok en",
                                            "content-length: 21",
                                            "content-type: application/json",
                                            "host: " + server.url("").substr(7),
                                            "x-empty:"};
    EXPECT_EQ(headers, expected);
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + request.body));
}

TEST(HttpClient, EmptyPostCarriesNoContentType) {
    LoopbackServer server([](const std::string&) { return ok_reply; });
    auto client = make_client();
    ASSERT_TRUE(client.post(request_to(server.url("/")), {}));
    const auto headers = header_lines(server.requests().at(0));
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "content-length: 0"), 1);
    EXPECT_TRUE(std::none_of(headers.begin(), headers.end(), [](const std::string& line) {
        return line.starts_with("content-type");
    }));
}

TEST(HttpClient, BothRequestsShareOneConnection) {
    LoopbackServer server([](const std::string&) { return ok_reply; });
    auto client = make_client();
    ASSERT_TRUE(client.post(request_to(server.url("/one")), {}));
    ASSERT_TRUE(client.post(request_to(server.url("/two")), {}));
    // The server serves connections one after another: a second connection would hang here.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, WithoutBodyReadingEndsAtTheHead) {
    // The body is announced but never sent: only a client that stops at the head gets an answer.
    LoopbackServer server(
        [](const std::string&) { return "HTTP/1.1 500 Oops\r\nContent-Length: 1000\r\n\r\n"; });
    auto client = make_client();
    auto request = request_to(server.url("/scan"));
    request.read_body = false;
    const auto response = client.post(request, {});
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 500);
}

TEST(HttpClient, AReplyArrivingAllAtOnceIsReadWhole) {
    // More than curl takes in one wake-up, all of it in the socket before curl first reads.
    const std::string body(1000 * 1000, 'x');
    LoopbackServer server([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    auto client = make_client();
    const auto response = client.post(request_to(server.url("/")), {});
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->body.size(), body.size());
}

TEST(HttpClient, ABodyCutShortIsAnAnsweredFailure) {
    LoopbackServer server([](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc";
    });
    auto client = make_client();
    const auto response = client.post(request_to(server.url("/")), {});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ClientError::Kind::Body);
    EXPECT_TRUE(response.error().answered());
}

TEST(HttpClient, AStopRequestAbandonsAWaitingRequest) {
    LoopbackServer server([](const std::string&) { return std::string(); });
    auto client = make_client();
    std::stop_source stop;
    std::thread stopper([&] {
        if (server.wait_for_requests(1)) stop.request_stop();
    });
    const auto response = client.post(request_to(server.url("/")), stop.get_token());
    stopper.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ClientError::Kind::Request);
    EXPECT_EQ(response.error().detail, "abandoned");
}

TEST(HttpClient, FollowsNineRedirectsButNotTen) {
    for (const int redirects : {9, 10}) {
        LoopbackServer server([&](const std::string& request) {
            const bool last = request.starts_with("GET /" + std::to_string(redirects) + " ");
            if (last) return ok_reply;
            const int step = request.starts_with("POST") ? 0 : std::stoi(request.substr(5));
            return "HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(step + 1) +
                   "\r\nContent-Length: 0\r\n\r\n";
        });
        auto client = make_client();
        const auto response = client.post(request_to(server.url("/start")), {});
        if (redirects == 9) {
            ASSERT_TRUE(response) << response.error().description();
            EXPECT_EQ(response->status, 200);
        } else {
            ASSERT_FALSE(response);
            EXPECT_TRUE(response.error().description().starts_with(
                "error following redirect for url (" + server.url("/start") + "): "))
                << response.error().description();
        }
    }
}

TEST(HttpClient, UnreachableServerIsARequestFailureNamingTheUrl) {
    unsigned port = 0;
    {
        LoopbackServer closed([](const std::string&) { return std::string(); });
        port = static_cast<unsigned>(std::stoul(closed.url("").substr(17)));
    }
    auto client = make_client();
    const auto url = "http://127.0.0.1:" + std::to_string(port) + "/api/Library/scan-folder";
    const auto response = client.post(request_to(url), {});
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().answered());
    EXPECT_TRUE(
        response.error().description().starts_with("error sending request for url (" + url + "): "))
        << response.error().description();
}

TEST(HttpClient, InvalidHeaderValueIsABuilderError) {
    auto client = make_client();
    auto request = request_to("http://127.0.0.1:9/");
    request.headers = {{"authorization", "a\r\nb"}};
    const auto response = client.post(request, {});
    ASSERT_FALSE(response);
    EXPECT_EQ(
        response.error().description(),
        "builder error for url (http://127.0.0.1:9/): invalid value for header 'authorization'");
}

class RecordingSink : public LogSink {
  public:
    void write(const LogRecord& record) noexcept override {
        std::lock_guard lock(mutex);
        if (record.target == "bookdrop::client") texts.emplace_back(record.message);
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

TEST(HttpClient, DebugRecordsAndErrorsKeepSecretsOut) {
    auto owned = std::make_unique<RecordingSink>();
    RecordingSink& sink = *owned;
    front_end::install_sink(std::move(owned));
    front_end::set_max_level(level_number(LogLevel::Debug));

    // Redirects back to a URL holding the secret make libcurl write that URL in its remarks.
    LoopbackServer server([](const std::string& request) {
        if (request.starts_with("GET"))
            return std::string(
                "HTTP/1.1 500 No\r\nContent-Length: 10\r\nConnection: close\r\n\r\nab");
        return std::string(
            "HTTP/1.1 307 Again\r\nLocation: /back?apiKey=S3cr%20t-key\r\nContent-Length: "
            "0\r\n\r\n");
    });
    {
        auto client = make_client();
        auto request = request_to(server.url("/auth?apiKey=S3cr t-key"));
        request.secret_url = true;
        request.redaction = Redaction({"S3cr t-key", "S3cr%20t-key", request.url.href()});
        const auto response = client.post(request, {});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().description().find("S3cr"), std::string::npos)
            << response.error().description();
    }
    front_end::set_max_level(0);

    std::lock_guard lock(sink.mutex);
    EXPECT_FALSE(sink.texts.empty());
    for (const auto& text : sink.texts) EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
    EXPECT_TRUE(std::any_of(sink.texts.begin(), sink.texts.end(), [](const std::string& text) {
        return text.find("[redacted]") != std::string::npos;
    }));
}

}  // namespace
}  // namespace bookdrop
