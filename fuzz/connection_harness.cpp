#include "connection_harness.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

#include "config/setting.hpp"
#include "http/serve.hpp"
#include "property.hpp"
#include "upload/file_path.hpp"
#include "upload/interpret_request.hpp"
#include "upload/upload_file.hpp"

namespace bookdrop::fuzz {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a connection may take to settle or to end. Far beyond what any input needs on a busy
// machine; reaching it means the server hangs.
constexpr auto patience = 10s;

// Counts its own lifetime, so that a handler unwound by an exception is counted out too.
struct Counted {
    int& count;
    explicit Counted(int& c) : count(c) { ++count; }
    ~Counted() { --count; }
};

// Passes the body through to upload_file and keeps what it handed out.
class RecordingBody final : public http::RequestBody {
  public:
    RecordingBody(http::RequestBody& body, HandledUpload& upload, int& waiting)
        : body_(body), upload_(upload), waiting_(waiting) {}

    asio::awaitable<boost::system::result<std::string_view>> next_chunk() override {
        boost::system::result<std::string_view> chunk{std::string_view()};
        {
            Counted waiting(waiting_);
            chunk = co_await body_.next_chunk();
        }
        if (chunk && (chunk->empty() || body_.complete())) upload_.body_complete = true;
        if (chunk) upload_.body.append(*chunk);
        co_return chunk;
    }

    bool data_ready() const override { return body_.data_ready(); }
    bool complete() const override { return body_.complete(); }

  private:
    http::RequestBody& body_;
    HandledUpload& upload_;
    int& waiting_;
};

std::string file_content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::variant<FilePath, Rejection> interpret(const HandledUpload& upload, const App& app) {
    App scratch = app;
    return interpret_request(upload.target, upload.content_type, scratch);
}

std::optional<std::string> accepted_target(const HandledUpload& upload, const App& app) {
    auto interpreted = interpret(upload, app);
    if (const auto* file_path = std::get_if<FilePath>(&interpreted)) return target_path(*file_path);
    return std::nullopt;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

ConnectionHarness::ConnectionHarness() : library_("library") {
    const fs::path& root = library_.path();
    app_.directories = {{"Novel", (root / "novels").string()},
                        {"Manga", (root / "manga").string()},
                        {"Hentai", (root / "hentai").string()}};
    // The first setting lookup loads a .env of the working directory; afterwards the library
    // client must find no Kavita to call, so an upload ends without network waits.
    (void)lookup_setting("KAVITA_URL");
    ::unsetenv("KAVITA_URL");
    ::unsetenv("KAVITA_API_KEY");

    router_.add("POST", "/upload",
                [this](http::Request& request) -> asio::awaitable<http::Response> {
                    HandledUpload& upload = uploads_->emplace_back();
                    upload.target = request.target;
                    upload.content_type = owned(request.headers.find("Content-Type"));
                    Counted running(running_);
                    RecordingBody body(request.body, upload, waiting_for_body_);
                    http::Request forwarded{request.method, request.target, request.headers, body};
                    http::Response response = co_await upload_file(forwarded, App(app_), DigestCheck{});
                    upload.status = response.status;
                    co_return response;
                });
}

Uploads ConnectionHarness::serve(std::string_view input) {
    for (const auto& entry : fs::directory_iterator(library_.path())) fs::remove_all(entry.path());
    Uploads uploads;
    uploads_ = &uploads;

    int ends[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0,
            "a socket pair can be made");
    const int server_end = ends[0];
    const int client = ends[1];
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);

    context_.restart();
    asio::io_context& context = context_;
    asio::ip::tcp::socket socket(context);
    socket.assign(asio::ip::tcp::v6(), server_end);
    bool ended = false;
    asio::co_spawn(context, http::serve_connection(std::move(socket), router_),
                   [&](std::exception_ptr failure) {
                       ended = true;
                       if (failure) property_failed("no exception leaves a connection");
                   });

    auto exchange = [&] {
        while (!input.empty()) {
            const ssize_t sent = ::send(client, input.data(), input.size(), MSG_NOSIGNAL);
            if (sent <= 0) break;
            input.remove_prefix(static_cast<std::size_t>(sent));
        }
        // Answers are read and dropped, so the server never blocks on a full socket.
        char answers[16384];
        while (::recv(client, answers, sizeof answers, MSG_DONTWAIT) > 0) {
        }
    };
    // Settled: every byte sent and taken off the socket by the server, nothing left to run, and
    // every handler still running waits for body bytes that will never come.
    auto settled = [&] {
        int unread = 0;
        ::ioctl(server_end, FIONREAD, &unread);
        return input.empty() && unread == 0 && running_ == waiting_for_body_;
    };
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        exchange();
        const std::size_t ran = context.poll();
        if (ended || (ran == 0 && settled())) break;
        if (ran == 0) context.run_one_for(1ms);
        require(std::chrono::steady_clock::now() < deadline,
                "a connection settles once its input has been sent");
    }
    ::close(client);
    context.run_for(patience);
    require(context.stopped(), "a connection and its handlers end once the client has gone");
    uploads_ = nullptr;
    return uploads;
}

void ConnectionHarness::check_library(const Uploads& uploads) const {
    std::vector<std::string> accepted;
    std::vector<const HandledUpload*> stored;
    for (const HandledUpload& upload : uploads) {
        auto interpreted = interpret(upload, app_);
        if (const auto* rejection = std::get_if<Rejection>(&interpreted)) {
            require(upload.body.empty() && !upload.body_complete, "a rejected upload reads no body",
                    upload.target);
            require(upload.status == rejection->status, "a rejected upload is answered as refused",
                    upload.target);
            continue;
        }
        const std::string target = target_path(std::get<FilePath>(interpreted));
        accepted.push_back(target);
        if (upload.status == 200u) {
            require(upload.body_complete, "an upload is answered 200 only once its body has ended",
                    upload.target);
            require(fs::is_regular_file(target), "an upload answered 200 is stored", target);
            stored.push_back(&upload);
        }
    }

    for (const auto& entry : fs::recursive_directory_iterator(library_.path())) {
        const std::string path = entry.path().string();
        if (entry.is_directory()) {
            require(std::any_of(
                        accepted.begin(), accepted.end(),
                        [&](const std::string& target) { return target.starts_with(path + "/"); }),
                    "folders are made only on the way to an accepted upload", path);
            continue;
        }
        require(entry.is_regular_file() && !path.ends_with(".part"),
                "no temporary file is left behind", path);
        const std::string content = file_content(entry.path());
        require(std::any_of(stored.begin(), stored.end(),
                            [&](const HandledUpload* upload) {
                                return accepted_target(*upload, app_) == path &&
                                       upload->body == content;
                            }),
                "a stored file is the whole body of an upload answered 200", path);
    }
}

}  // namespace bookdrop::fuzz
