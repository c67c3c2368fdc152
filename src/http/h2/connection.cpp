// HTTP/2 over cleartext TCP with prior knowledge: one nghttp2 session per connection and each
// request stream served as its own task. The socket, the session and every stream's handler run
// on one strand of the connection, so the session is never touched from two threads at once.
//
// Two pumps drive the session: the reader feeds everything the client sends to nghttp2 (the
// windows we open bound how much that can be), the writer keeps at most one write in flight
// with whatever nghttp2 has ready. The reader pauses (up to longest_pause) while a handler busy
// with one chunk has a whole one waiting, no other handler waits for bytes and no request head is
// half read: read once the handler comes back, the socket holds a chunk's worth, where read as it
// trickled in it took twice the reads, and a wake of the reader for every few packets (1 GiB
// upload, server on one core: 36,000 reads against 16,000, and 4 % more CPU). Whatever nghttp2
// reports from inside its callbacks is recorded and acted on by settle(), once the session call
// has returned. A watchdog sends idle connections and unfinished request heads away, closes a
// connection whose writes stop moving, and resets each stream whose answer has not moved for the
// send limit (its client opens no window for it): CANCEL for the stream, and GOAWAY as well once
// no stream of the connection moves any more. PINGs and SETTINGS keep a connection without
// streams from being idle, but move no answer. A body's own wait for bytes is bounded by the body
// idle limit (Http2Body). The answers a connection holds unsent are bounded too: beyond
// ServerLimits::unsent_answers new streams are refused, as they are while the connection's uploads
// hold its whole share of the upload slots.
//
// A client that closes its sending side (FIN) after its requests has still sent them whole: the
// streams it ended are served and answered, and only those whose bodies it cut short count as
// abandoned.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/connection_uploads.hpp"
#include "http/h2/error.hpp"
#include "http/h2/credit.hpp"
#include "http/h2/session.hpp"
#include "http/h2/stream.hpp"
#include "http/peer_address.hpp"
#include "http/serve.hpp"
#include "logging/front_end.hpp"

namespace bookdrop::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_size = 64 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// The longest the reader pauses for a busy handler: a handler held up by its storage must not hold
// up the rest of what its client sends on the connection (other requests, resets, PINGs) for as
// long, while one busy for the usual moment (a 256 KiB chunk onto tmpfs: 0.3 ms) ends it long
// before.
constexpr auto longest_pause = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

// The message is built only when debug records are wanted.
template <class Message>
void debug(Message&& message, SourceLocation where = SourceLocation::current()) {
    if (front_end::enabled(LogLevel::Debug)) {
        front_end::platform(LogLevel::Debug, http2_log_target, message(), where);
    }
}

std::string stream_label(std::int32_t id) { return "stream " + std::to_string(id); }

// Fields that HTTP/2 forbids; a protocol-neutral Response may still carry them.
bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

nghttp2_nv field(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Http2Connection final : Http2SessionEvents {
  public:
    Http2Connection(tcp::socket socket, const Router& router, asio::any_io_executor strand,
                    const ServerLimits& limits, Clock::time_point idle_since, std::size_t paid)
        : socket_(std::move(socket)),
          router_(router),
          strand_(strand),
          session_(*this),
          credit_(session_, input_, paid, strand,
                  [this] {
                      if (lost_) return;
                      credit_.update(streams_);
                      signal();
                  }),
          wake_(strand),
          demand_(strand),
          limits_(limits),
          watchdog_timer_(strand),
          last_activity_(idle_since) {}

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    asio::awaitable<void> run(std::string prefix);

  private:
    void on_frame_received() override;
    void on_request_begin(std::int32_t id) override;
    void on_request_header(std::int32_t id, std::string_view name, std::string_view value) override;
    void on_request_head(std::int32_t id) override;
    void on_request_data(std::int32_t id, std::string_view data) override;
    void on_request_end(std::int32_t id) override;
    void on_stream_reset_by_peer(std::int32_t id, std::uint32_t code) override;
    void on_stream_close(std::int32_t id, std::uint32_t code) override;
    void on_response_progress(std::int32_t id) override;
    void on_response_sent(std::int32_t id) override;

    // Reads what waits in the socket and feeds it to the session, all without suspending.
    error_code receive_waiting();
    asio::awaitable<error_code> read_pump();
    // Whether a read now would serve anyone; see Http2Body::backlogged().
    bool input_wanted() const;
    // False once the pause has lasted longest_pause: then the reader reads anyway.
    asio::awaitable<bool> wait_for_demand();
    void want_input();
    asio::awaitable<error_code> write_pump();
    asio::awaitable<error_code> watchdog();
    // The earliest time the watchdog has something to do.
    std::optional<Clock::time_point> deadline() const;
    // Since when the connection is idle or its request head unfinished, if it is either.
    std::optional<Clock::time_point> head_deadline() const;
    // Resets the streams whose answers have not moved within the send limit; true when that was
    // every open stream.
    bool cancel_stuck_answers(Clock::time_point now);
    error_code fill_write_buffer();
    void settle();
    void lose_connection(error_code reason);
    // Fails the bodies the client has not ended and stops their handlers; `ended_too`: also
    // stops the handlers of requests that came whole.
    void stop_streams(error_code body_error, bool ended_too);
    asio::awaitable<error_code> write_all();
    void signal();
    asio::awaitable<void> wait_for_signal();

    void start_handler(Http2Stream& stream);
    asio::awaitable<void> serve_stream(Http2Stream& stream);
    void handler_finished(std::int32_t id);
    void respond(Http2Stream& stream, Response response);
    // The answer is out or will never be: it no longer counts as unsent.
    void answer_done(Http2Stream& stream);

    Http2Stream* find(std::int32_t id);
    void forget(std::int32_t id);

    tcp::socket socket_;
    const Router& router_;
    asio::any_io_executor strand_;
    // What work posted to the strand from outside finds: this connection, or none once it is gone.
    Http2Session session_;
    Http2Credit credit_;
    // Declared before the streams, whose bodies look at it.
    Http2Input input_;
    std::map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
    // Recorded by the session callbacks, handled by settle().
    std::vector<std::int32_t> heads_complete_;
    std::vector<std::int32_t> closed_;
    std::vector<std::int32_t> responses_sent_;
    std::size_t handlers_running_ = 0;
    bool lost_ = false;
    // The client has closed its sending side: what it sent is all there will be.
    bool input_ended_ = false;
    // Wakes the writer, or run() while it waits for the last handlers.
    asio::steady_timer wake_;
    // The reader waits for the body budget before it may read.
    bool paying_ = false;
    // Wakes the reader paused while every body had enough in hand.
    asio::steady_timer demand_;
    bool reader_paused_ = false;
    std::string write_buffer_;
    const ServerLimits limits_;
    // What the streams' answers hold until they are out (Http2Stream::answer_held).
    std::size_t unsent_answers_ = 0;
    ConnectionUploads uploads_;
    // Since when the write in flight, if any, has written nothing.
    std::optional<Clock::time_point> write_stalled_since_;
    asio::steady_timer watchdog_timer_;
    // The last frame received, or the last stream gone, whichever came later.
    Clock::time_point last_activity_;
    // The stream whose request head is still arriving, and since when. Header blocks cannot
    // interleave, so there is at most one, and nothing else arrives until it is complete.
    std::optional<std::pair<std::int32_t, Clock::time_point>> head_begun_;
};

Http2Stream* Http2Connection::find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::forget(std::int32_t id) {
    if (Http2Stream* stream = find(id)) answer_done(*stream);
    streams_.erase(id);
    last_activity_ = Clock::now();
}

void Http2Connection::signal() { wake_.cancel(); }

asio::awaitable<void> Http2Connection::wait_for_signal() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(use_tuple);
}

asio::awaitable<void> Http2Connection::run(std::string prefix) {
    error_code reason = session_.receive(prefix);
    if (!reason) {
        settle();
        try {
            // One group of three rather than `a || b || c`, which nests two groups and runs each
            // inner one as a coroutine of its own: 2 KB more held by every connection.
            auto [order, read_failed, read_end, write_failed, write_end, watch_failed, watch_end] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(strand_, read_pump(), asio::deferred),
                    asio::co_spawn(strand_, write_pump(), asio::deferred),
                    asio::co_spawn(strand_, watchdog(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            const std::exception_ptr failures[] = {read_failed, write_failed, watch_failed};
            const error_code ends[] = {read_end, write_end, watch_end};
            if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);
            reason = ends[order[0]];
        } catch (const std::exception& error) {
            debug([&] { return std::string("connection failed: ") + error.what(); });
            reason = asio::error::connection_aborted;
        }
    }
    debug([&] { return "connection closed" + (reason ? ": " + reason.message() : ""); });
    lose_connection(reason ? reason : asio::error::operation_aborted);
    error_code ignored;
    socket_.close(ignored);
    // Handlers refer to their streams and to this connection.
    while (handlers_running_ > 0) co_await wait_for_signal();
}

error_code Http2Connection::receive_waiting() {
    // nghttp2 keeps nothing of what it is fed (DATA is copied into the bodies as it goes by), so
    // one buffer per thread serves every connection. A buffer of the connection's own, held while
    // it waited for its client, cost 64 KiB a connection: 200 uploads over as many connections
    // held 13 MB of them. Allocated on first use, since every thread the process starts (the
    // file pool's too) gets a zeroed copy of a thread_local array.
    thread_local const auto buffer = std::make_unique_for_overwrite<char[]>(read_size);
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer.get(), read_size), ec);
    if (ec) return ec;
    ++input_.reads;
    if (auto failed = session_.receive(std::string_view(buffer.get(), n))) return failed;
    input_.more_waiting = socket_.available(ec) > 0;
    return {};
}

asio::awaitable<error_code> Http2Connection::read_pump() {
    error_code failed;
    socket_.non_blocking(true, failed);
    if (failed) co_return failed;
    input_.wanted = [this] { want_input(); };
    for (;;) {
        if (!input_wanted() && co_await wait_for_demand()) continue;
        if (input_.more_waiting) {
            // Lets the writer and the handlers have the strand between two reads.
            co_await asio::post(strand_, asio::use_awaitable);
        } else if (auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
                   waited) {
            co_return waited;
        }
        if (!credit_.may_read()) {
            // Only bytes are paid for: a wake for bytes a read has taken since, or for the end of
            // the stream, needs nothing from the budget.
            const Unread waiting = unread(socket_);
            if (waiting == Unread::nothing) {
                input_.more_waiting = false;
                continue;
            }
            if (waiting == Unread::bytes) {
                paying_ = true;
                const bool paid = co_await pay_before_reading(socket_, credit_.deficit(), limits_.head,
                                                             limits_.body_idle);
                paying_ = false;
                if (!paid) co_return asio::error::timed_out;
                credit_.paid_deficit();
                last_activity_ = Clock::now();
            }
        }
        const error_code ec = receive_waiting();
        if (ec == asio::error::would_block) {
            input_.more_waiting = false;
            continue;
        }
        if (ec == asio::error::eof) break;
        if (ec) co_return ec;
        for (const auto& [id, stream] : streams_) stream->body.input_read();
        settle();
        signal();
    }
    debug([] { return std::string("the client has closed its sending side"); });
    input_ended_ = true;
    input_.more_waiting = false;
    stop_streams(boost::beast::http::error::partial_message, false);
    settle();
    signal();
    // The writer ends the connection once the answers are out.
    asio::steady_timer forever(strand_, asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
    co_return error_code{};
}

bool Http2Connection::input_wanted() const {
    // The rest of a header block comes before anything else, and a head left half read would be
    // sent away by the watchdog.
    if (head_begun_) return true;
    bool backlog = false;
    for (const auto& [id, stream] : streams_) {
        if (stream->body.starving()) return true;
        backlog = backlog || stream->body.backlogged();
    }
    return !backlog;
}

asio::awaitable<bool> Http2Connection::wait_for_demand() {
    reader_paused_ = true;
    demand_.expires_after(longest_pause);
    auto [ec] = co_await demand_.async_wait(use_tuple);
    reader_paused_ = false;
    co_return ec == asio::error::operation_aborted;
}

void Http2Connection::want_input() {
    if (reader_paused_) demand_.cancel();
}

asio::awaitable<error_code> Http2Connection::write_all() {
    std::size_t done = 0;
    while (done < write_buffer_.size()) {
        write_stalled_since_ = Clock::now();
        auto [ec, n] = co_await socket_.async_write_some(
            asio::buffer(write_buffer_.data() + done, write_buffer_.size() - done), use_tuple);
        done += n;
        if (ec) {
            write_stalled_since_.reset();
            co_return ec;
        }
    }
    write_stalled_since_.reset();
    co_return error_code{};
}

asio::awaitable<error_code> Http2Connection::write_pump() {
    for (;;) {
        if (auto failed = fill_write_buffer()) co_return failed;
        if (!write_buffer_.empty()) {
            const error_code ec = co_await write_all();
            write_buffer_.clear();
            if (ec) co_return ec;
            continue;
        }
        if (handlers_running_ == 0 && !session_.want_write() &&
            (input_ended_ || !session_.want_read())) {
            co_return error_code{};
        }
        co_await wait_for_signal();
    }
}

// A connection with an open stream is never idle: its body and its answer have deadlines of
// their own. Nor is one waiting for the body budget: its client has sent what we have not read yet.
std::optional<Clock::time_point> Http2Connection::head_deadline() const {
    if (head_begun_) return head_begun_->second + limits_.head;
    if (streams_.empty() && !paying_) return last_activity_ + limits_.head;
    return std::nullopt;
}

std::optional<Clock::time_point> Http2Connection::deadline() const {
    std::optional<Clock::time_point> due = head_deadline();
    auto bound = [&due](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
    if (write_stalled_since_) bound(*write_stalled_since_ + limits_.send);
    for (const auto& [id, stream] : streams_) {
        if (stream->answer_moved) bound(*stream->answer_moved + limits_.send);
    }
    return due;
}

bool Http2Connection::cancel_stuck_answers(Clock::time_point now) {
    bool any_stuck = false;
    bool all_stuck = true;
    for (const auto& [id, stream] : streams_) {
        // A stream given up on at an earlier look counts as stuck: the connection is closed once
        // every open stream is, however the limit's ends of their answers were spread.
        if (stream->closed || stream->answer_given_up) continue;
        if (!stream->answer_moved || *stream->answer_moved + limits_.send > now) {
            all_stuck = false;
            continue;
        }
        debug([&] { return stream_label(id) + ": the answer made no progress in time"; });
        any_stuck = true;
        // Its memory goes once the reset is out and nghttp2 has closed the stream.
        session_.reset(id, NGHTTP2_CANCEL);
        stream->answer_given_up = true;
        answer_done(*stream);
    }
    if (any_stuck) signal();
    return any_stuck && all_stuck;
}

asio::awaitable<error_code> Http2Connection::watchdog() {
    bool all_stuck = false;
    for (;;) {
        const auto now = Clock::now();
        if (write_stalled_since_ && *write_stalled_since_ + limits_.send <= now) {
            // Nothing more can be sent, a GOAWAY included.
            debug([] { return std::string("writes made no progress in time"); });
            co_return asio::error::timed_out;
        }
        if (cancel_stuck_answers(now)) {
            debug([] { return std::string("no answer made progress in time"); });
            all_stuck = true;
            break;
        }
        if (const auto due = head_deadline(); due && *due <= now) {
            debug([&] {
                return head_begun_
                           ? stream_label(head_begun_->first) + ": no whole request head in time"
                           : std::string("idle for too long");
            });
            break;
        }
        // A deadline that appears later lies a whole limit after what caused it, so looking
        // again within the shorter limit never misses it.
        const auto next_look = now + std::min(limits_.head, limits_.send);
        const auto due = deadline();
        watchdog_timer_.expires_at(due ? std::min(*due, next_look) : next_look);
        auto [ec] = co_await watchdog_timer_.async_wait(use_tuple);
        if (ec) co_return error_code{};
    }
    if (all_stuck) {
        session_.go_away_after_queued();
    } else {
        session_.go_away(NGHTTP2_NO_ERROR);
    }
    signal();
    watchdog_timer_.expires_after(limits_.goaway_grace);
    co_await watchdog_timer_.async_wait(use_tuple);
    co_return asio::error::timed_out;
}

error_code Http2Connection::fill_write_buffer() {
    for (;;) {
        const std::size_t before = write_buffer_.size();
        if (auto failed = session_.send_into(write_buffer_, write_batch)) return failed;
        // What sending reported may queue more (a reset after a response, window updates).
        settle();
        if (write_buffer_.size() == before || write_buffer_.size() >= write_batch) return {};
    }
}

void Http2Connection::settle() {
    for (std::int32_t id : std::exchange(closed_, {})) {
        Http2Stream* stream = find(id);
        if (!stream) continue;
        credit_.returned(stream->body.discard());
        if (!stream->handler_running) {
            forget(id);
            continue;
        }
        // The request is abandoned: the handler stops at its next wait.
        stream->stop_handler.emit(asio::cancellation_type::terminal);
    }
    for (std::int32_t id : std::exchange(heads_complete_, {})) {
        Http2Stream* stream = find(id);
        if (!stream || stream->closed) continue;
        if (unsent_answers_ > limits_.unsent_answers) {
            // Safe for the client to send again (RFC 9113 §8.7): nothing of it was done.
            debug([&] { return stream_label(id) + " refused: too many answers unsent"; });
            session_.reset(id, NGHTTP2_REFUSED_STREAM);
            continue;
        }
        if (uploads_.full()) {
            debug([&] { return stream_label(id) + " refused: the connection's uploads are at its share"; });
            session_.reset(id, NGHTTP2_REFUSED_STREAM);
            continue;
        }
        start_handler(*stream);
    }
    for (std::int32_t id : std::exchange(responses_sent_, {})) {
        // The answer is out but the client is still sending a body nobody will read: tell it to
        // stop, without calling the exchange an error.
        Http2Stream* stream = find(id);
        if (stream && !stream->closed && !session_.remote_closed(id)) {
            session_.reset(id, NGHTTP2_NO_ERROR);
        }
    }
    credit_.update(streams_);
}

void Http2Connection::lose_connection(error_code reason) {
    if (lost_) return;
    lost_ = true;
    // Same meaning as for HTTP/1.1: the client left before the body ended.
    stop_streams(reason == asio::error::eof ? error_code(boost::beast::http::error::partial_message)
                                            : reason,
                 true);
}

void Http2Connection::stop_streams(error_code body_error, bool ended_too) {
    std::vector<std::int32_t> ids;
    for (const auto& [id, stream] : streams_) ids.push_back(id);
    for (std::int32_t id : ids) {
        Http2Stream* stream = find(id);
        if (!stream || stream->closed || (stream->body.ended() && !ended_too)) continue;
        stream->abandoned = true;
        if (!stream->body.ended()) stream->body.fail(body_error);
        if (stream->handler_running) stream->stop_handler.emit(asio::cancellation_type::terminal);
    }
}

void Http2Connection::start_handler(Http2Stream& stream) {
    // The handler first runs once this strand is free again, so the count is in place by then.
    asio::co_spawn(strand_, serve_stream(stream),
                   asio::bind_cancellation_slot(
                       stream.stop_handler.slot(),
                       [this, id = stream.id](std::exception_ptr) { handler_finished(id); }));
    stream.handler_running = true;
    ++handlers_running_;
}

asio::awaitable<void> Http2Connection::serve_stream(Http2Stream& stream) {
    Response response;
    try {
        if (stream.head.too_large()) {
            response = Response::empty(431);
        } else {
            Request request = stream.head.take_request(stream.body);
            request.peer_address = peer_address(socket_);
            request.connection_uploads = &uploads_;
            debug([&] {
                return stream_label(stream.id) + ": request " + request.method + " " +
                       std::string(path_of(request.target));
            });
            response = co_await router_.dispatch(request);
        }
    } catch (const std::exception& error) {
        if (stream.closed || stream.abandoned) {
            debug([&] { return stream_label(stream.id) + ": handler stopped: " + error.what(); });
            co_return;
        }
        front_end::platform(LogLevel::Error, http2_log_target,
                            std::string("request handler failed: ") + error.what());
        response = Response::text(500, "Internal Server Error");
    }
    if (stream.closed || stream.abandoned) co_return;
    if (response.refuse_stream) {
        // Safe for the client to send again (RFC 9113 §8.7): nothing of it was done.
        debug([&] { return stream_label(stream.id) + " refused by its handler"; });
        session_.reset(stream.id, NGHTTP2_REFUSED_STREAM);
        signal();
        co_return;
    }
    respond(stream, std::move(response));
}

void Http2Connection::handler_finished(std::int32_t id) {
    --handlers_running_;
    if (Http2Stream* stream = find(id)) {
        stream->handler_running = false;
        if (stream->closed) {
            forget(id);
        } else {
            // A handler that answered before the body ended: what is buffered or still on its
            // way only has to come off the connection window.
            credit_.returned(stream->body.discard());
            credit_.update(streams_);
        }
    }
    want_input();
    signal();
}

void Http2Connection::respond(Http2Stream& stream, Response response) {
    stream.response = std::move(response);
    Response& answer = stream.response;
    const std::string status = std::to_string(answer.status);
    const std::string length = std::to_string(answer.content().size());
    std::vector<nghttp2_nv> fields{field(":status", status)};
    bool has_length = false;
    for (auto& [name, value] : answer.headers) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (is_connection_specific(name)) continue;
        has_length = has_length || name == "content-length";
        fields.push_back(field(name, value));
    }
    // A 304 describes the representation it stands for, and a 204 has no content to measure
    // (RFC 9110 §8.6): a length of 0 would be wrong for the one and is forbidden for the other.
    const bool without_content = answer.status == 204 || answer.status == 304;
    if (!has_length && !without_content) fields.push_back(field("content-length", length));
    const bool with_body = !answer.content().empty() && stream.head.method() != "HEAD";
    stream.response_source = ResponseSource{answer.content(), 0};
    stream.answer_moved = Clock::now();
    // Counted as HPACK counts a field, and the body only where the answer owns it.
    stream.answer_held = answer.body.size();
    for (const auto& [name, value] : answer.headers) {
        stream.answer_held += name.size() + value.size() + 32;
    }
    unsent_answers_ += stream.answer_held;
    if (auto failed =
            session_.respond(stream.id, fields, with_body ? &stream.response_source : nullptr)) {
        debug([&] { return stream_label(stream.id) + ": cannot answer: " + failed.message(); });
        session_.reset(stream.id, NGHTTP2_INTERNAL_ERROR);
    }
    signal();
}

void Http2Connection::answer_done(Http2Stream& stream) {
    unsent_answers_ -= std::exchange(stream.answer_held, 0);
    stream.answer_moved.reset();
}

void Http2Connection::on_frame_received() { last_activity_ = Clock::now(); }

void Http2Connection::on_request_begin(std::int32_t id) {
    head_begun_.emplace(id, Clock::now());
    auto stream = std::make_unique<Http2Stream>(
        id, strand_,
        [this](std::size_t consumed) {
            credit_.returned(consumed);
            credit_.update(streams_);
            signal();
        },
        input_, limits_.body_start, limits_.body_idle);
    stream->body.set_interim([this, id](const InterimResponse& interim) {
        session_.interim(id, interim.status, interim.headers);
        signal();
    });
    streams_.emplace(id, std::move(stream));
    debug([&] { return stream_label(id) + " opened"; });
}

void Http2Connection::on_request_header(std::int32_t id, std::string_view name,
                                        std::string_view value) {
    if (Http2Stream* stream = find(id)) stream->head.add(name, value);
}

void Http2Connection::on_request_head(std::int32_t id) {
    if (head_begun_ && head_begun_->first == id) head_begun_.reset();
    heads_complete_.push_back(id);
}

void Http2Connection::on_request_data(std::int32_t id, std::string_view data) {
    Http2Stream* stream = find(id);
    // DATA nobody will read is not held, so the flow gives it straight back.
    if (stream && !stream->body.discarded()) stream->body.append(data, credit_.room(id));
}

void Http2Connection::on_request_end(std::int32_t id) {
    if (Http2Stream* stream = find(id)) stream->body.end();
}

void Http2Connection::on_stream_reset_by_peer(std::int32_t id, std::uint32_t code) {
    debug(
        [&] { return stream_label(id) + " reset by the client: " + nghttp2_http2_strerror(code); });
}

void Http2Connection::on_stream_close(std::int32_t id, std::uint32_t code) {
    debug([&] { return stream_label(id) + " closed: " + nghttp2_http2_strerror(code); });
    if (head_begun_ && head_begun_->first == id) head_begun_.reset();
    Http2Stream* stream = find(id);
    if (!stream) return;
    stream->closed = true;
    if (!stream->body.ended()) stream->body.fail(Http2Error::stream_reset);
    closed_.push_back(id);
}

void Http2Connection::on_response_progress(std::int32_t id) {
    if (Http2Stream* stream = find(id); stream && stream->answer_moved) {
        stream->answer_moved = Clock::now();
    }
}

void Http2Connection::on_response_sent(std::int32_t id) {
    if (Http2Stream* stream = find(id)) answer_done(*stream);
    responses_sent_.push_back(id);
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string prefix, const Router& router,
                                  ServerLimits limits) {
    // Most of what we send are small control frames (WINDOW_UPDATE above all); held back by
    // Nagle until the previous one is acknowledged, they stall a client waiting for its window.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // RFC 9113's initial connection window is the client's before it hears from us, so it is paid
    // before anything is read; until then the connection holds its socket alone, without a session.
    constexpr auto initial_window = static_cast<std::size_t>(http2_limits::connection_window);
    const auto arrived = Clock::now();
    const bool paid = co_await pay_before_reading(socket, initial_window, limits.head, limits.body_idle);
    // One that sent nothing is served unpaid, so that it is sent away with a GOAWAY; it reads
    // nothing until it has paid.
    if (!paid && unread(socket) != Unread::nothing) co_return;
    Http2Connection connection(std::move(socket), router, co_await asio::this_coro::executor,
                               limits, paid ? Clock::now() : arrived, paid ? initial_window : 0);
    co_await connection.run(std::move(prefix));
}

}  // namespace bookdrop::http
