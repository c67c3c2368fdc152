#include "http/h2/flow.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "http/body/chunk_buffer.hpp"

namespace bookdrop::http {

namespace {

constexpr auto unreserved_connection_window =
    static_cast<std::size_t>(http2_limits::unreserved_connection_window);
constexpr auto initial_stream_window = static_cast<std::size_t>(http2_limits::stream_window);
constexpr auto max_stream_window = static_cast<std::size_t>(http2_limits::max_stream_window);
// Growth is lent only while this much of the body budget is free: no more than two streams' starts
// are out. In a burst of uploads the budget is full nearly all the time, and a stream that ends
// frees room only until the next one takes it: with room for one start as the only condition,
// 200 uploads on two connections grew about a hundred windows. With half the budget free as the
// condition, the last few uploads of a burst grew theirs to 2 MiB each, and their bytes, which
// arrived faster than one core wrote them, held 13 MB at the burst's end.
constexpr std::size_t growth_spare = ChunkBuffer::budget - 2 * initial_stream_window;
// Below this a window doubles each time a whole window has come back, whatever the rate: small
// windows come back too fast for their rates to tell apart on a busy machine (a lone upload
// through a relay that delays nothing stuck at 256 KiB, at half the rate it had before), and it
// is about what a lone upload had from the body budget alone.
constexpr std::size_t unweighed_growth = 2 << 20;
// How much faster a window size must have brought the bytes in than the size before it for the
// window to grow again. A doubled window that a round trip limits brings them about twice as fast.
constexpr double growth_payoff = 1.25;

bool receiving(const Http2Stream& stream, const Http2Session& session) {
    return !stream.body.discarded() && !stream.body.ended() && !stream.closed &&
           !session.remote_closed(stream.id);
}

// A stream's start comes from the body budget and everything beyond it from the growth budget.
std::size_t growth_of(const Http2Stream& stream) {
    return stream.reserved - std::min(stream.reserved, initial_stream_window);
}

}  // namespace

Http2Flow::~Http2Flow() {
    // Granted but not yet told: the budget is the connection's all the same.
    if (admission_ticket_ != 0) ChunkBuffer::give_up(admission_ticket_, initial_stream_window);
    ChunkBuffer::unreserve_growth(grown_);
    ChunkBuffer::unreserve(reserved_ - grown_ + admitted_);
}

bool Http2Flow::ask_to_read(std::function<void()> admitted) {
    // A stream's start, which it takes over once its bytes arrive.
    admission_ticket_ = ChunkBuffer::reserve_in_turn(initial_stream_window, std::move(admitted));
    if (admission_ticket_ == 0) admitted_ = initial_stream_window;
    return admission_ticket_ == 0;
}

void Http2Flow::admit() {
    if (admission_ticket_ == 0) return;
    admission_ticket_ = 0;
    admitted_ = initial_stream_window;
}

void Http2Flow::admitted_in_lobby() { admitted_ = initial_stream_window; }

std::size_t Http2Flow::connection_window() const {
    return unreserved_connection_window + reserved_;
}

std::size_t Http2Flow::room(std::int32_t stream_id) const {
    const std::size_t stream_window = session_.window(stream_id);
    const std::size_t stream = stream_window - std::min(stream_window, session_.unreturned(stream_id));
    const std::size_t connection = window_ - std::min(window_, session_.unreturned(0));
    return std::min(stream, connection);
}

void Http2Flow::release(Http2Stream& stream) { unreserve(stream, stream.reserved); }

void Http2Flow::unreserve(Http2Stream& stream, std::size_t bytes) {
    // Growth goes first: a stream that keeps a reservation keeps its start.
    const std::size_t growth = std::min(bytes, growth_of(stream));
    ChunkBuffer::unreserve_growth(growth);
    ChunkBuffer::unreserve(bytes - growth);
    stream.reserved -= bytes;
    reserved_ -= bytes;
    grown_ -= growth;
    if (reserved_ == 0 && admitted_ == 0) recall_.withdraw();
}

void Http2Flow::update(const std::map<std::int32_t, std::unique_ptr<Http2Stream>>& streams) {
    const bool contended = ChunkBuffer::contended();
    // Another stream arriving now could not reserve its start: growth would be memory it lacks.
    const bool crowded = !ChunkBuffer::has_room(initial_stream_window);
    std::size_t held = 0;
    std::size_t held_unreserved = 0;
    bool awaited_unreserved = false;
    for (const auto& [id, stream] : streams) {
        const bool awaited = receiving(*stream, session_);
        if (awaited) update_stream(*stream, contended, crowded);
        held += stream->body.held();
        if (stream->reserved == 0) {
            held_unreserved += stream->body.held();
            awaited_unreserved = awaited_unreserved || awaited;
        }
    }
    // Kept for a body still to come, or for the first request of a connection that has sent none
    // yet, while nobody contends: given back at every pause, each connection of a burst that had
    // sent its settings but not yet its request let the next one in, and every one of them kept
    // its session from then on.
    requested_ = requested_ || !streams.empty();
    const bool expecting = awaited_unreserved || !requested_;
    if (admitted_ > 0 && held_unreserved == 0 && (contended || !expecting)) {
        ChunkBuffer::unreserve(std::exchange(admitted_, 0));
    }
    // A connection whose client went quiet never looks by itself.
    if (reserved_ > 0 || admitted_ > 0) {
        recall_.enrol();
    } else {
        recall_.withdraw();
    }
    resize_connection();
    // The connection's count also holds what nghttp2 dropped for streams already closed.
    const std::size_t unreturned = session_.unreturned(0);
    if (unreturned > held) session_.reopen(0, unreturned - held);
    // Only after giving back: a window that shrinks gives back that much less of what the client
    // sends next, and must not keep back what it has already sent.
    for (const auto& [id, stream] : streams) {
        if (stream->reserved == 0) continue;
        // While nobody waits, an idle stream keeps its reservation: giving it back and taking it
        // again as the next bytes come lets the clients' earlier grants add up beyond the budget
        // (200 uploads on two connections: 117 MiB peak against 50).
        if (!receiving(*stream, session_) || (contended && idle(*stream))) {
            release(*stream);
        } else if (crowded && stream->reserved > initial_stream_window) {
            unreserve(*stream, stream->reserved - initial_stream_window);
            session_.resize_window(stream->id, initial_stream_window);
            // Once the budget has room again the window grows afresh from its start. nghttp2
            // keeps back what the client sends beyond the new size, so only what the new size
            // gives back is counted.
            start_weighing(*stream, initial_stream_window);
        }
    }
    resize_connection();
}

void Http2Flow::start_weighing(Http2Stream& stream, std::size_t unweighed) {
    stream.pace = WindowPace{.since = std::chrono::steady_clock::now(), .unweighed = unweighed};
}

bool Http2Flow::idle(const Http2Stream& stream) const {
    return stream.body.held() == 0 && session_.unreturned(stream.id) == 0;
}

void Http2Flow::resize_connection() {
    if (connection_window() == window_) return;
    window_ = connection_window();
    session_.resize_window(0, window_);
}

void Http2Flow::grow(Http2Stream& stream) {
    const std::size_t window = session_.window(stream.id);
    if (window >= max_stream_window) return;
    const std::size_t granted = ChunkBuffer::reserve_growth(
        std::min(window, max_stream_window - window), growth_spare);
    if (granted == 0) return;
    stream.reserved += granted;
    reserved_ += granted;
    grown_ += granted;
    session_.resize_window(stream.id, window + granted);
    WindowPace& pace = stream.pace;
    pace.best_before_growth = std::exchange(pace.best, 0);
    pace.would_pay = false;
    pace.unweighed = window + granted;
}

void Http2Flow::weigh(Http2Stream& stream) {
    WindowPace& pace = stream.pace;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> taken = now - pace.since;
    const double rate = static_cast<double>(pace.returned) / std::max(taken.count(), 1e-6);
    pace.returned = 0;
    pace.since = now;
    // A small window grows again as soon as it has come back once, so it doubles every round
    // trip, as TCP's slow start does. Waiting for a window that tells the rate as well took three
    // round trips a doubling: through the 2 ms relay, 47 ms to reach 4 MiB, a tenth of a 256 MiB
    // upload's time.
    if (session_.window(stream.id) < unweighed_growth) {
        pace.unweighed = 0;
        pace.would_pay = true;
        return;
    }
    if (std::exchange(pace.unweighed, 0) > 0) return;
    pace.best = std::max(pace.best, rate);
    // The best rate of each size counts, so one slow window on a busy machine does not stop
    // growth for good.
    pace.would_pay = pace.best >= growth_payoff * pace.best_before_growth;
}

void Http2Flow::update_stream(Http2Stream& stream, bool contended, bool crowded) {
    // Only a stream with bytes in hand takes from the budget: one that waits for its client,
    // or whose head is not even complete, must not hold room others wait for.
    if (stream.reserved == 0 && !idle(stream) &&
        (admitted_ > 0 || (!contended && ChunkBuffer::reserve(initial_stream_window)))) {
        admitted_ = 0;
        stream.reserved = initial_stream_window;
        reserved_ += initial_stream_window;
        recall_.enrol();
        // The bytes in hand came before the window was reserved.
        start_weighing(stream, session_.window(stream.id));
    }
    const WindowPace& pace = stream.pace;
    if (stream.reserved > 0 && pace.returned >= (pace.unweighed > 0 ? pace.unweighed
                                                                     : session_.window(stream.id))) {
        weigh(stream);
    }
    // A larger window pays only while it brings the bytes in faster because the client waits a
    // round trip for its window to come back, i.e. the handler has caught up with all that
    // arrived. Where the handler or the client is the slower one, the rate stays where it was (or
    // rises only because other uploads ended) and more bytes in flight would only wait in memory.
    // Only a window that holds its start grows: growth is counted as what lies beyond the start, so
    // a stream that gave its reservation back and grew from nothing would return its growth to
    // the body budget, which would then lend more than it holds.
    if (stream.reserved > 0 && pace.would_pay && !crowded && stream.body.held() == 0) grow(stream);
    const std::size_t unreturned = session_.unreturned(stream.id);
    const std::size_t held = stream.body.held();
    if (unreturned <= held) return;
    stream.pace.returned += unreturned - held;
    session_.reopen(stream.id, unreturned - held);
}

}  // namespace bookdrop::http
