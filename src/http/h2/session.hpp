// The nghttp2 server session of one connection. Owns the C handle, announces bookdrop's settings
// and windows, and turns nghttp2's callbacks into calls on Http2SessionEvents. Those calls only
// record what happened: the connection acts on it once receive() or send_into() has returned,
// because nghttp2 must not be called back from inside its own callbacks.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bookdrop::http {

// The target of bookdrop's HTTP/2 platform records.
inline constexpr std::string_view http2_log_target = "bookdrop::h2";

// Flow control and limits we announce; the reasoning is in docs/flow_control.md.
namespace http2_limits {
// What every stream may send before it hears from us: a 64 KiB upload in one go.
inline constexpr std::int32_t stream_window = 128 * 1024;
// RFC 9113's initial connection window: what a client may send before it hears from us.
inline constexpr std::int32_t connection_window = 65535;
inline constexpr std::uint32_t max_concurrent_streams = 100;
inline constexpr std::uint32_t max_header_list_size = 64 * 1024;
// Stream resets a client may send (a token bucket: the burst, refilled at the rate). Every request
// does disk work before it learns of its reset, so opening and resetting streams in a loop must
// not come for free; a burst as large as the stream limit still lets a client drop everything it
// has open at once.
inline constexpr std::uint64_t reset_burst = max_concurrent_streams;
inline constexpr std::uint64_t resets_per_second = 10;
}  // namespace http2_limits

class Http2SessionEvents {
  public:
    // Any complete frame: the client is still there.
    virtual void on_frame_received() = 0;
    virtual void on_request_begin(std::int32_t stream_id) = 0;
    virtual void on_request_header(std::int32_t stream_id, std::string_view name,
                                   std::string_view value) = 0;
    // The request head is complete (not called for trailers).
    virtual void on_request_head(std::int32_t stream_id) = 0;
    virtual void on_request_data(std::int32_t stream_id, std::string_view data) = 0;
    // The client has half-closed the stream: the body is complete.
    virtual void on_request_end(std::int32_t stream_id) = 0;
    virtual void on_stream_reset_by_peer(std::int32_t stream_id, std::uint32_t error_code) = 0;
    virtual void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) = 0;
    // A HEADERS or DATA frame of the answer has been handed to send_into's output.
    virtual void on_response_progress(std::int32_t stream_id) = 0;
    // The frame carrying our END_STREAM has been handed to send_into's output.
    virtual void on_response_sent(std::int32_t stream_id) = 0;

  protected:
    ~Http2SessionEvents() = default;
};

// A response body while nghttp2 frames it; must stay put until the stream closes.
struct ResponseSource {
    std::string_view text;
    std::size_t offset = 0;
};

class Http2Session {
  public:
    // Queues our SETTINGS and the connection window; throws only when nghttp2 is out of memory.
    explicit Http2Session(Http2SessionEvents& events);

    // Feeds bytes read from the client. An error is fatal for the connection.
    boost::system::error_code receive(std::string_view bytes);
    // Appends the frames nghttp2 has ready, stopping once `out` holds at least `limit` bytes.
    boost::system::error_code send_into(std::string& out, std::size_t limit);

    bool want_read() const;
    bool want_write() const;

    // Window the client has used on the stream (0: the connection) and we have not given back:
    // DATA, padding included, and for the connection DATA of streams already closed. nghttp2
    // keeps this count itself and gives padding and such DATA back on its own once half a window
    // of it has piled up, so it is the one count that cannot drift from what the client sees.
    std::size_t unreturned(std::int32_t stream_id) const;
    // Gives `bytes` of what unreturned() counts back to the client (0: the connection).
    void reopen(std::int32_t stream_id, std::size_t bytes);
    // The stream's window (0: the connection's) as we last set it.
    std::size_t window(std::int32_t stream_id) const;
    // Grows the window at once, or shrinks it by giving that much less back later; either way
    // unreturned() keeps counting what the client is still owed.
    void resize_window(std::int32_t stream_id, std::size_t size);

    // `body` null: the headers end the stream.
    boost::system::error_code respond(std::int32_t stream_id, std::span<const nghttp2_nv> headers,
                                      ResponseSource* body);
    // A non-final (1xx) header block.
    void interim(std::int32_t stream_id, unsigned status,
                 const std::vector<std::pair<std::string, std::string>>& fields);
    void reset(std::int32_t stream_id, std::uint32_t error_code);
    // Queues a GOAWAY; the session wants neither to read nor to write once it has been sent.
    void go_away(std::uint32_t error_code);
    // Queues a GOAWAY (NO_ERROR) that lets what is already queued go out after it, such as the
    // resets of the streams it ends, which a terminating GOAWAY would drop; the caller closes
    // the connection.
    void go_away_after_queued();
    // Whether the client has half-closed the stream.
    bool remote_closed(std::int32_t stream_id) const;

  private:
    struct Deleter {
        void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
    };
    std::unique_ptr<nghttp2_session, Deleter> session_;
};

}  // namespace bookdrop::http
