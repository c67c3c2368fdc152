// The body of one HTTP/2 request stream: the DATA the client sent within the window we opened,
// handed to the handler in arrival order. Bytes go back to the window only when the handler asks
// for the next chunk, so a slow handler slows the client down instead of filling memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "http/body/buffer_pool.hpp"
#include "http/body/request_body.hpp"

namespace bookdrop::http {

// What the connection knows of its incoming bytes, shared by the bodies of its streams.
struct Http2Input {
    // Counts the connection's reads from its socket.
    std::uint64_t reads = 0;
    // The last read left more bytes waiting in the socket.
    bool more_waiting = false;
    // Called when a body starts to wait for bytes it has not got, or its handler takes a chunk:
    // a reader that paused because every body had enough in hand reads again.
    std::function<void()> wanted;
};

class Http2Body final : public RequestBody {
  public:
    // Told how many bytes the handler has finished with; never called after discard().
    using Release = std::function<void(std::size_t)>;

    // `executor` is the connection's strand: everything here runs on it. `input` belongs to the
    // connection and outlives the body. A next_chunk that has waited `idle_limit` for bytes, or
    // `start_limit` before the body's first byte, fails with BodyError::idle.
    Http2Body(boost::asio::any_io_executor executor, Release release, const Http2Input& input,
              std::chrono::steady_clock::duration start_limit,
              std::chrono::steady_clock::duration idle_limit);
    ~Http2Body() override;
    Http2Body(const Http2Body&) = delete;
    Http2Body& operator=(const Http2Body&) = delete;

    // Queues an informational answer on the stream.
    using Interim = std::function<void(const InterimResponse&)>;
    void set_interim(Interim send) { interim_ = std::move(send); }
    boost::asio::awaitable<void> send_interim(const InterimResponse& interim) override {
        if (interim_) interim_(interim);
        co_return;
    }

    boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk() override;
    bool data_ready() const override;
    bool complete() const override;
    void release_held() override;

    // Driven by the connection. `room` is how much more the client may send on the stream
    // before the window reopens, so a new segment is no larger than it can ever be filled.
    void append(std::string_view data, std::size_t room = 0);
    void end();
    void fail(boost::system::error_code error);
    // The connection has read from its socket again: a partial segment held back for the next
    // read may have to go out now.
    void input_read();
    // Nobody will read further (the handler is done or the stream closed): drops what is buffered
    // and returns the bytes received but never released, which the connection still owes the
    // client's window. The chunk last handed out stays valid until the next call.
    std::size_t discard();

    bool ended() const { return ended_; }
    bool discarded() const { return discarded_; }
    // A next_chunk waits for bytes: the connection has to read for it.
    bool starving() const { return waiting_; }
    // The handler is busy with one chunk and a whole one is ready behind it: reading more now
    // would only add to what is held, and wake the reader for every few packets that arrive,
    // where reading once the handler comes back finds a whole chunk's worth in the socket.
    bool backlogged() const;
    // Bytes received that the handler has not finished with: what the window must not get back
    // yet. Nothing once discarded.
    std::size_t held() const { return held_; }

    // Chunks handed to the handler are at most this long, so the window reopens in steps while a
    // large buffered run is still being written.
    static constexpr std::size_t chunk_size = 256 * 1024;

  private:
    // Buffers come from the shared pool (the connection's credit has paid for their bytes) and go back as soon as the handler is done with them;
    // keeping spares per stream made a burst of streams hold their peak for as long as they lived.
    struct Segment {
        BufferPool::Buffer buffer;
        std::size_t size = 0;

        bool full() const { return size == buffer.capacity(); }
        std::string_view text() { return {buffer.data(), size}; }
    };

    void wake();
    // The handler is done with the segment it was handed: its buffer goes back to the stock and
    // its bytes to the window.
    void give_back_front();
    // A segment that is neither full nor the last goes out only once the stream's bytes of this
    // moment are in: while the latest read fed this stream and more bytes wait in the socket,
    // the rest of a frame run is most likely among them. Handing out every fragment cost a
    // hand-off to the file pool and a flush each (h2load, 64 KiB uploads: 3.3 pool tasks per
    // upload, where HTTP/1.1 needs one).
    bool holding_back() const;

    std::deque<Segment> segments_;
    // The front segment is the view the handler holds.
    bool front_taken_ = false;
    bool ended_ = false;
    bool discarded_ = false;
    std::size_t held_ = 0;
    // The connection's read that last appended to this body.
    std::uint64_t fed_by_read_ = 0;
    // A next_chunk is waiting although a segment is buffered.
    bool held_back_ = false;
    // A next_chunk is waiting, whether or not a segment is held back.
    bool waiting_ = false;
    boost::system::error_code error_;
    // Waited on while nothing is buffered, for at most the idle limit; cancelled to wake the
    // waiter.
    boost::asio::steady_timer arrival_;
    const std::chrono::steady_clock::duration start_limit_;
    const std::chrono::steady_clock::duration idle_limit_;
    // A byte of the body has arrived: from then on only the idle limit bounds a wait.
    bool started_ = false;
    Release release_;
    Interim interim_;
    const Http2Input& input_;
};

}  // namespace bookdrop::http
