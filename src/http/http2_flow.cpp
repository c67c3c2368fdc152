#include "http/http2_flow.hpp"

#include <algorithm>

#include "http/chunk_buffer.hpp"

namespace bookdrop::http {

namespace {

constexpr auto unreserved_connection_window =
    static_cast<std::size_t>(http2_limits::unreserved_connection_window);
constexpr auto initial_stream_window = static_cast<std::size_t>(http2_limits::stream_window);
constexpr auto max_stream_window = static_cast<std::size_t>(http2_limits::max_stream_window);

bool receiving(const Http2Stream& stream, const Http2Session& session) {
    return !stream.body.discarded() && !stream.body.ended() && !stream.closed &&
           !session.remote_closed(stream.id);
}

}  // namespace

Http2Flow::~Http2Flow() { ChunkBuffer::unreserve(reserved_); }

std::size_t Http2Flow::connection_window() const {
    return unreserved_connection_window + reserved_;
}

std::size_t Http2Flow::room(std::int32_t stream_id) const {
    const std::size_t stream_window = session_.window(stream_id);
    const std::size_t stream = stream_window - std::min(stream_window, session_.unreturned(stream_id));
    const std::size_t connection = window_ - std::min(window_, session_.unreturned(0));
    return std::min(stream, connection);
}

bool Http2Flow::reserve(Http2Stream& stream, std::size_t bytes) {
    if (!ChunkBuffer::reserve(bytes)) return false;
    stream.reserved += bytes;
    reserved_ += bytes;
    recall_.enrol();
    return true;
}

void Http2Flow::release(Http2Stream& stream) { unreserve(stream, stream.reserved); }

void Http2Flow::unreserve(Http2Stream& stream, std::size_t bytes) {
    ChunkBuffer::unreserve(bytes);
    stream.reserved -= bytes;
    reserved_ -= bytes;
    if (reserved_ == 0) recall_.withdraw();
}

void Http2Flow::update(const std::map<std::int32_t, std::unique_ptr<Http2Stream>>& streams) {
    const bool contended = ChunkBuffer::contended();
    std::size_t held = 0;
    for (const auto& [id, stream] : streams) {
        held += stream->body.held();
        if (receiving(*stream, session_)) update_stream(*stream, contended);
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
        } else if (contended && stream->reserved > initial_stream_window) {
            unreserve(*stream, stream->reserved - initial_stream_window);
            session_.resize_window(stream->id, initial_stream_window);
        }
    }
    resize_connection();
}

bool Http2Flow::idle(const Http2Stream& stream) const {
    return stream.body.held() == 0 && session_.unreturned(stream.id) == 0;
}

void Http2Flow::resize_connection() {
    if (connection_window() == window_) return;
    window_ = connection_window();
    session_.resize_window(0, window_);
}

void Http2Flow::update_stream(Http2Stream& stream, bool contended) {
    // Only a stream with bytes in hand takes from the budget: one that waits for its client,
    // or whose head is not even complete, must not hold room others wait for.
    if (stream.reserved == 0 && !contended && !idle(stream)) reserve(stream, initial_stream_window);
    const std::size_t window = session_.window(stream.id);
    if (!contended && stream.reserved > 0 && stream.returned_since_growth >= window &&
        window < max_stream_window && reserve(stream, window)) {
        session_.resize_window(stream.id, 2 * window);
        stream.returned_since_growth = 0;
    }
    const std::size_t unreturned = session_.unreturned(stream.id);
    const std::size_t held = stream.body.held();
    if (unreturned <= held) return;
    stream.returned_since_growth += unreturned - held;
    session_.reopen(stream.id, unreturned - held);
}

}  // namespace bookdrop::http
