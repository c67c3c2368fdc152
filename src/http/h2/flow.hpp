// The flow-control windows of one HTTP/2 connection. A byte goes back to the client's windows
// only once no body holds it: the handler is done with it, nobody will read it, or it was padding.
// What the client may make us hold is its connection window: once RFC 9113's initial 64 KiB is
// used, one 16 KiB frame plus the window of each stream that has bytes in hand, which is reserved
// from the body budget HTTP/1.1 shares (ChunkBuffer), so memory does not grow with the number of
// connections or streams. A connection holding no reservation reads only once the budget admits
// it. A stream the budget has no room for shares that one frame; while anyone
// waits for the budget, a stream that has given back all it received gives its reservation back
// too. A stream window doubles while doubling brings its bytes in faster, i.e. while the round
// trip limits it, taking the growth from ChunkBuffer's growth budget while the body budget has
// room to spare, so one upload over a long round trip has enough in flight; it falls back to its
// start once the body budget has no room for another stream's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "http/body/budget_recall.hpp"
#include "http/h2/session.hpp"
#include "http/h2/stream.hpp"

namespace bookdrop::http {

class Http2Flow {
  public:
    // `look_again` is called from any thread when someone starts to wait for the budget; it must
    // have update() called on the connection's executor.
    Http2Flow(Http2Session& session, std::function<void()> look_again)
        : session_(session), recall_(std::move(look_again)) {}
    ~Http2Flow();
    Http2Flow(const Http2Flow&) = delete;
    Http2Flow& operator=(const Http2Flow&) = delete;

    // Gives back what no body holds any more and resizes the windows; cheap enough to call after
    // every read and every chunk a handler is done with.
    void update(const std::map<std::int32_t, std::unique_ptr<Http2Stream>>& streams);
    // The stream will receive nothing more: its reservation goes back to the budget.
    void release(Http2Stream& stream);
    // How much more the client may send on the stream before a window reopens.
    std::size_t room(std::int32_t stream_id) const;

    // Whether the connection may read from its socket now. One that holds no reservation reads
    // only once the body budget has admitted it, in turn with everyone else waiting for it, since
    // whatever its client sends would be held beyond the budget: the RFC's initial 64 KiB of
    // every connection of a burst arrived before anything was written (200 connections: 12.8 MB).
    bool may_read() const { return reserved_ > 0 || admitted_ > 0; }
    // Asks for admission: true if admitted at once, else `admitted` is called later from any
    // thread and must have admit() called on the connection's executor. Only while !may_read().
    bool ask_to_read(std::function<void()> admitted);
    bool asked_to_read() const { return admission_ticket_ != 0; }
    void admit();
    // The connection was admitted before it had a session (wait_in_lobby): that grant is its
    // admission.
    void admitted_in_lobby();

  private:
    void update_stream(Http2Stream& stream, bool contended, bool crowded);
    // Holds nothing and is owed nothing: the client has not sent since it last got all back.
    bool idle(const Http2Stream& stream) const;
    void grow(Http2Stream& stream);
    // A whole window has come back: whether a larger one would bring the bytes in faster.
    void weigh(Http2Stream& stream);
    void start_weighing(Http2Stream& stream, std::size_t unweighed);
    void unreserve(Http2Stream& stream, std::size_t bytes);
    void resize_connection();
    std::size_t connection_window() const;

    Http2Session& session_;
    // The reservations of this connection's streams, and the part of them that is growth.
    std::size_t reserved_ = 0;
    std::size_t grown_ = 0;
    // The connection window as last set.
    std::size_t window_ = static_cast<std::size_t>(http2_limits::connection_window);
    // Enrolled while reserved_ is not 0.
    BudgetRecall recall_;
    // Body budget that lets the connection read: it becomes the reservation of the first stream
    // that receives bytes, or goes back once no stream without a reservation holds any.
    std::size_t admitted_ = 0;
    // The admission waited for, if any.
    std::uint64_t admission_ticket_ = 0;
    // The client has opened a stream.
    bool requested_ = false;
};

}  // namespace bookdrop::http
