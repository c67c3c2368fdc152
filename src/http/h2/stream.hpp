// One HTTP/2 request stream as the connection tracks it: the head as it arrives, the body, the
// answer while nghttp2 frames it, and the signal that stops its handler. It lives until nghttp2
// has closed the stream and its handler has finished, whichever comes last.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/h2/body.hpp"
#include "http/h2/session.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace bookdrop::http {

// The request head of a stream. Pseudo-headers become method and target; `:authority` is offered
// to handlers as "host" when the client sent no host field, as an HTTP/1.1 request would carry it.
class Http2RequestHead {
  public:
    void add(std::string_view name, std::string_view value);

    // More than the header list size we announced: answered 431 without running a handler.
    bool too_large() const { return too_large_; }
    const std::string& method() const { return method_; }

    // Moves the fields out; called once, when the handler starts.
    Request take_request(RequestBody& body);

  private:
    std::string method_;
    std::string target_;
    std::string authority_;
    Headers headers_;
    // Counted as the header list size setting counts it: name, value and 32 bytes per field.
    std::size_t size_ = 0;
    bool too_large_ = false;
};

struct Http2Stream {
    Http2Stream(std::int32_t stream_id, boost::asio::any_io_executor executor,
                Http2Body::Release release, const Http2Input& input,
                std::chrono::steady_clock::duration body_start_limit,
                std::chrono::steady_clock::duration body_idle_limit)
        : id(stream_id),
          body(std::move(executor), std::move(release), input, body_start_limit, body_idle_limit) {}

    const std::int32_t id;
    Http2RequestHead head;
    Http2Body body;
    Response response;
    ResponseSource response_source;
    // From the answer until its last frame is out: when a frame of it last left (a client that
    // opens no window for it leaves this behind), and what it counts against the connection's
    // allowance for unsent answers.
    std::optional<std::chrono::steady_clock::time_point> answer_moved;
    std::size_t answer_held = 0;
    // Reset for making no progress: stuck for good, even while its reset still waits to go out.
    bool answer_given_up = false;
    boost::asio::cancellation_signal stop_handler;
    bool handler_running = false;
    // The client has sent body bytes on the stream, and what has come back of the stream window
    // since it last grew.
    bool body_begun = false;
    std::size_t window_returned = 0;
    // nghttp2 has closed the stream; nothing more can be sent on it.
    bool closed = false;
    // The client left before its body ended: nobody waits for an answer.
    bool abandoned = false;
};

}  // namespace bookdrop::http
