#include "http/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "http/serve.hpp"
#include "logging/front_end.hpp"
#include "runtime/descriptor_shares.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::acceptor open_listener(asio::any_io_executor executor, std::string_view host,
                            std::string_view port) {
    // Brackets are URL notation, not part of the address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_host);
    boost::system::error_code last_error;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(1024, ec);
        if (!ec) return acceptor;
        last_error = ec;
    }
    if (last_error) throw std::system_error(std::error_code(last_error));
    throw std::system_error(std::make_error_code(std::errc::address_not_available),
                            "could not resolve to any address");
}

namespace {

// Once the last connection of a burst has closed, the allocator gives the pages the burst freed
// back to the system. The body stock trims once no body holds anything, but the connections'
// own state (coroutine frames, HTTP/2 sessions, requests) is freed after that: 200 uploads of
// 20 MiB left 21.4 MiB resident over HTTP/1.1 and 25.7 over h2c, 18.3 and 20.3 trimmed. A lone
// client opening a connection per upload measured no slower for it.
std::atomic<std::size_t> open_connections{0};

bool is_transient(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted;
}

// Cancelled, on the listener's executor, whenever a connection closes: wakes the loop that waits
// for a connection's descriptor to come free.
using Freed = std::shared_ptr<asio::steady_timer>;

// One round of the loop: accepts a connection and starts serving it. The error of an accept that
// calls for a pause, none otherwise.
asio::awaitable<boost::system::error_code> accept_one(tcp::acceptor& acceptor,
                                                      asio::io_context::executor_type workers,
                                                      const Router& router,
                                                      const ServerLimits& limits, Freed freed) {
    // Each connection gets a strand: its reads, writes, timers and handler never run at once.
    // A strand of the concrete executor fits inside an any_io_executor, so the many copies and
    // work-tracking variants Asio makes of a connection's executor allocate nothing; a strand
    // of an any_io_executor cost about sixty allocations per upload.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(workers),
                                                       asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        if (front_end::enabled(LogLevel::Debug)) {
            boost::system::error_code ignored;
            auto peer = socket.remote_endpoint(ignored);
            front_end::platform(LogLevel::Debug, "bookdrop::http",
                                "connection accepted from " + peer.address().to_string() + ":" +
                                    std::to_string(peer.port()));
        }
        auto executor = socket.get_executor();
        ++open_connections;
        asio::co_spawn(executor, serve_connection(std::move(socket), router, limits),
                       [freed = std::move(freed)](std::exception_ptr) {
                           if (--open_connections == 0) malloc_trim(0);
                           asio::post(freed->get_executor(), [freed] { freed->cancel(); });
                       });
        co_return boost::system::error_code();
    }
    if (is_transient(ec)) co_return boost::system::error_code();
    co_return ec;
}

// Waits until a connection closes, or for `most` when that comes first.
asio::awaitable<void> until_freed(asio::steady_timer& freed,
                                  asio::steady_timer::duration most) {
    freed.expires_after(most);
    co_await freed.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Lets a report through at most once a minute and counts those held back meanwhile: a listener
// out of descriptors for an hour writes sixty lines, not one per attempt.
class OncePerMinute {
  public:
    // None while the minute since the last report lasts; else how many were held back since.
    std::optional<std::size_t> due() {
        const auto now = std::chrono::steady_clock::now();
        if (last_ && now - *last_ < std::chrono::minutes(1)) {
            ++held_back_;
            return std::nullopt;
        }
        last_ = now;
        return std::exchange(held_back_, 0);
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::size_t held_back_ = 0;
};

std::string since_last(std::size_t held_back) {
    if (held_back == 0) return {};
    return " (" + std::to_string(held_back) + " more since the last report)";
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::io_context::executor_type workers,
                                  const Router& router, ServerLimits limits) {
    const std::size_t most_connections = descriptor_shares().connections;
    auto freed = std::make_shared<asio::steady_timer>(acceptor.get_executor());
    OncePerMinute full_report, error_report;
    for (;;) {
        if (open_connections.load() >= most_connections) {
            // The descriptor limit has room for no more: newcomers wait in the backlog, where
            // they cost nothing, until one closes.
            if (const auto held_back = full_report.due()) {
                front_end::platform(LogLevel::Warn, "bookdrop::http",
                                    std::to_string(most_connections) +
                                        " connections open, all the descriptor limit leaves room "
                                        "for: new ones wait until one closes" +
                                        since_last(*held_back));
            }
            co_await until_freed(*freed, std::chrono::seconds(1));
            continue;
        }
        boost::system::error_code ec;
        try {
            ec = co_await accept_one(acceptor, workers, router, limits, freed);
        } catch (const std::exception& error) {
            // Out of memory or threads while starting a connection: that one is lost, the
            // listener is not.
            front_end::platform(LogLevel::Error, "bookdrop::http",
                                std::string("accept loop: ") + error.what());
        }
        if (!ec) continue;
        if (const auto held_back = error_report.due()) {
            front_end::platform(LogLevel::Error, "bookdrop::http",
                                "accept error: " + ec.message() + since_last(*held_back));
        }
        // Out of descriptors and the like: give the process a moment instead of spinning, cut
        // short when a connection gives one back.
        co_await until_freed(*freed, std::chrono::seconds(1));
    }
}

}  // namespace bookdrop::http
