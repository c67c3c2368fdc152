#include "http/h2/credit.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "http/body/buffer_pool.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto initial_connection_window =
    static_cast<std::size_t>(http2_limits::connection_window);
constexpr auto stream_window = static_cast<std::size_t>(http2_limits::stream_window);
// A stream window doubles up to the growth part's size: one stream may use all of it.
constexpr auto max_stream_window = BodyBudget::growth_bytes;
// How often a connection waiting for the budget looks whether its client is still there: a peer
// that closed while it waited is let go within this.
constexpr auto peer_check_interval = std::chrono::seconds(1);

bool peer_gone(asio::ip::tcp::socket& socket) {
    pollfd watched{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

Http2Credit::Http2Credit(Http2Session& session, const Http2Input& input, std::size_t paid,
                         asio::any_io_executor executor, std::function<void()> granted)
    : session_(session),
      input_(input),
      paid_(paid),
      executor_(std::move(executor)),
      granted_(std::move(granted)) {}

Http2Credit::~Http2Credit() {
    *self_ = nullptr;
    // A grant already on its way finds nobody and goes back by itself.
    if (ticket_ != 0) BodyBudget::process().withdraw(ticket_);
    repay(paid_);
}

std::size_t Http2Credit::deficit() const {
    const std::size_t announced = session_.window(0) - unpaid_;
    return announced > paid_ ? announced - paid_ : 0;
}

std::size_t Http2Credit::room(std::int32_t stream_id) const {
    const std::size_t stream_window = session_.window(stream_id);
    const std::size_t stream = stream_window - std::min(stream_window, session_.unreturned(stream_id));
    const std::size_t window = session_.window(0);
    const std::size_t connection = window - std::min(window, session_.unreturned(0));
    return std::min(stream, connection);
}

bool Http2Credit::receiving(const Http2Stream& stream) const {
    return stream.handler_running && !stream.body.discarded() && !stream.body.ended() &&
           !stream.closed && !session_.remote_closed(stream.id);
}

void Http2Credit::repay(std::size_t bytes) {
    // The shared part goes first: someone may wait for it, where growth keeps nobody out.
    const std::size_t shared = std::min(bytes, paid_ - grown_);
    BodyBudget::process().release(shared);
    BodyBudget::process().shrink(bytes - shared);
    grown_ -= bytes - shared;
    paid_ -= bytes;
}

std::size_t Http2Credit::update_stream(Http2Stream& stream) {
    const std::size_t window = session_.window(stream.id);
    const std::size_t received = session_.unreturned(stream.id);
    const std::size_t held = stream.body.held();
    stream.body_begun = stream.body_begun || received > 0 || held > 0;
    // A whole window has come back and the handler has caught up with all that arrived: the
    // client waits for its window, and a doubled one brings its bytes in twice as fast.
    if (received > held) stream.window_returned += received - held;
    std::size_t growth = 0;
    if (stream.window_returned >= window && held == 0 && window < max_stream_window &&
        BodyBudget::process().try_grow(window)) {
        growth = window;
        grown_ += growth;
        paid_ += growth;
        stream.window_returned = 0;
    }
    // The stream's own window costs nothing: the connection's bounds what it can bring.
    if (received > held) session_.reopen(stream.id, received - held);
    if (growth > 0) session_.resize_window(stream.id, window + growth);
    return window + growth;
}

void Http2Credit::update(const Streams& streams) {
    std::size_t held = 0;
    std::size_t wanted = 0;
    bool starving = false;
    bool awaited = false;
    for (const auto& [id, stream] : streams) {
        held += stream->body.held();
        if (!receiving(*stream)) continue;
        const std::size_t window = update_stream(*stream);
        // A stream whose client has not begun its body shares one stream's start with the
        // others that have not: heads that never go on must not take the budget.
        if (stream->body_begun) wanted += window;
        awaited = awaited || !stream->body_begun;
        starving = starving || stream->body.starving();
    }
    if (awaited) wanted += stream_window;
    // Not reading: nothing arrives, nothing is held, nothing comes back.
    if (!may_read()) return;
    BodyBudget& budget = BodyBudget::process();
    const std::size_t window = session_.window(0);
    const std::size_t received = session_.unreturned(0);
    const std::size_t body_bytes = std::exchange(returned_, 0);
    const std::size_t kept = held + unpaid_ + body_bytes;
    // Padding and DATA no body takes: still paid, so re-granted at once.
    const std::size_t passed = received > kept ? received - kept : 0;
    const std::size_t announced = window - unpaid_;
    // Paid while the connection waited, not yet announced.
    std::size_t spare = paid_ - announced;
    std::size_t repaid = 0;
    // While someone waits, a connection keeps one stream's start, so that it never has to queue
    // again to go on, and what comes back beyond that goes to whoever waits.
    if (budget.contended()) wanted = std::min(wanted, stream_window);
    if (wanted < announced + spare) {
        std::size_t excess = announced + spare - wanted;
        const std::size_t unused = std::min(spare, excess);
        spare -= unused;
        repay(unused);
        repaid = std::min(body_bytes, excess - unused);
    } else {
        for (std::size_t step = 0; announced + spare < wanted; spare += step) {
            step = std::min(wanted - announced - spare, stream_window);
            if (!budget.try_acquire(step)) break;
            paid_ += step;
        }
    }
    repay(repaid);
    unpaid_ += repaid;
    const std::size_t regranted = std::min(unpaid_, spare);
    unpaid_ -= regranted;
    session_.reopen(0, passed + body_bytes - repaid + regranted);
    if (spare > regranted) session_.resize_window(0, window + spare - regranted);
    const bool all_read = input_.reads > paid_at_read_ && !input_.more_waiting;
    if (wanted == 0 && held == 0 && paid_ <= initial_connection_window && all_read) {
        // Nothing expected: the connection stops reading and pays again once its client sends.
        // Not before it has read what it paid for, or it would pay again to read it.
        repay(paid_);
        return;
    }
    const std::size_t open = session_.window(0) - std::min(session_.window(0), session_.unreturned(0));
    if (starving && ticket_ == 0 && open < BufferPool::smallest && wanted > paid_) {
        ask(std::min(wanted - paid_, stream_window));
    }
}

void Http2Credit::ask(std::size_t bytes) {
    auto granted = [self = self_, executor = executor_, bytes] {
        asio::post(executor, [self, bytes] {
            if (!*self) {
                BodyBudget::process().release(bytes);
                return;
            }
            (*self)->ticket_ = 0;
            (*self)->paid_ += bytes;
            (*self)->granted_();
        });
    };
    ticket_ = BodyBudget::process().ask(bytes, granted);
    if (ticket_ != 0) return;
    paid_ += bytes;
    asio::post(executor_, [self = self_] {
        if (*self) (*self)->granted_();
    });
}

Unread unread(asio::ip::tcp::socket& socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Unread::bytes;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Unread::nothing;
    return Unread::end;
}

asio::awaitable<bool> pay_before_reading(asio::ip::tcp::socket& socket, std::size_t bytes,
                                         Clock::duration idle_limit, Clock::duration wait_limit) {
    using asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(socket.get_executor(), Clock::now() + idle_limit);
    // Readable also once the client has closed or reset: the connection finds that out itself.
    while (unread(socket) == Unread::nothing) {
        auto sent = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, use_tuple) ||
                              timer.async_wait(use_tuple));
        if (sent.index() == 1) co_return false;
    }
    if (unread(socket) == Unread::end) co_return false;
    const auto deadline = Clock::now() + wait_limit;
    struct Grant {
        bool granted = false;
        asio::steady_timer* wake = nullptr;
    };
    auto grant = std::make_shared<Grant>(Grant{false, &timer});
    BodyBudget& budget = BodyBudget::process();
    const BodyBudget::Ticket ticket = budget.ask(bytes, [grant, executor = socket.get_executor()] {
        asio::post(executor, [grant] {
            grant->granted = true;
            if (grant->wake) grant->wake->cancel();
        });
    });
    if (ticket == 0) co_return true;
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    while (!grant->granted && Clock::now() < deadline && !peer_gone(socket) &&
           cancellation.cancelled() == asio::cancellation_type::none) {
        timer.expires_at(std::min(deadline, Clock::now() + peer_check_interval));
        co_await timer.async_wait(use_tuple);
    }
    grant->wake = nullptr;
    if (grant->granted) co_return true;
    // Granted meanwhile: the news is on its way, and the bytes are ours to give back.
    if (!budget.withdraw(ticket)) budget.release(bytes);
    co_return false;
}

}  // namespace bookdrop::http
