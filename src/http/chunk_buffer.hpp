// The buffers HTTP/1.1 request bodies are read into, shared by every connection. A connection
// takes one only once body bytes have arrived and gives it back when its handler asks for the
// next chunk, so it holds none while it waits for its client. Buffers of bodies with a known
// length count against a budget of bytes: beyond it a connection waits for buffers to come back,
// and its client waits in TCP's window, so memory under many concurrent uploads stays flat while
// every processor still has chunks to write. Returned buffers are kept for reuse: giving them
// back to the allocator costs fresh page faults for every chunk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace bookdrop::http {

class ChunkBuffer {
  public:
    // Each chunk costs one hand-off to the file-writing pool and back, so chunks are large; eight
    // in flight keep both processors and the disk busy (docs/flow_control.md has the figures).
    static constexpr std::size_t size = 256 * 1024;
    // A body that fits in this gets a buffer of this size: small uploads, the common case, then
    // cost the budget a quarter each and four times as many run at once (wrk, 64 KiB uploads,
    // 64 connections: 6-14 % more requests/s than with eight buffers).
    static constexpr std::size_t small_size = 64 * 1024;
    static constexpr std::size_t budget = 8 * size;

    // Empty: holds no buffer.
    ChunkBuffer() = default;
    // A buffer for a body of `wanted` bytes (read `size` at a time if larger), once the budget
    // has room for it; takers are served in turn. Not cancellable: buffers come back as soon as
    // some chunk has been written.
    static boost::asio::awaitable<ChunkBuffer> take(std::size_t wanted);
    // A full-size buffer outside the budget, for a holder that may wait for its client while it
    // holds the buffer.
    static ChunkBuffer take_unbudgeted();

    ChunkBuffer(ChunkBuffer&& other) noexcept;
    ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
    ~ChunkBuffer();

    // The object is empty afterwards.
    void give_back();
    char* data() { return storage_.get(); }
    std::size_t capacity() const { return capacity_; }

  private:
    ChunkBuffer(std::unique_ptr<char[]> storage, std::size_t capacity, bool budgeted)
        : storage_(std::move(storage)), capacity_(capacity), budgeted_(budgeted) {}

    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    bool budgeted_ = false;
};

}  // namespace bookdrop::http
