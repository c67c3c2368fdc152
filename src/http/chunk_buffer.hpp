// The buffers HTTP/1.1 request bodies are read into, shared by every connection. A connection
// takes one only once body bytes have arrived and gives it back when its handler asks for the
// next chunk, so it holds none while it waits for its client. At most `budget` are out at once
// for bodies of a known length: beyond that a connection waits for one to come back, and its
// client waits in TCP's window, so memory under many concurrent uploads stays flat while every
// processor still has chunks to write. Returned buffers are kept for reuse: giving them back to
// the allocator costs fresh page faults for every chunk.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace bookdrop::http {

class ChunkBuffer {
  public:
    // Each chunk costs one hand-off to the file-writing pool and back, so chunks are large; eight
    // in flight keep both processors and the disk busy (docs/flow_control.md has the figures).
    static constexpr std::size_t size = 256 * 1024;
    static constexpr std::size_t budget = 8;

    // Empty: holds no buffer.
    ChunkBuffer() = default;
    // Completes once a buffer within the budget is free. Not cancellable: a buffer comes back as
    // soon as some chunk has been written.
    static boost::asio::awaitable<ChunkBuffer> take();
    // Outside the budget, for a holder that may wait for its client while it holds the buffer.
    static ChunkBuffer take_unbudgeted();

    ChunkBuffer(ChunkBuffer&& other) noexcept;
    ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
    ~ChunkBuffer();

    // The object is empty afterwards.
    void give_back();
    char* data() { return storage_->data(); }

    using Storage = std::array<char, size>;

  private:
    ChunkBuffer(std::unique_ptr<Storage> storage, bool budgeted)
        : storage_(std::move(storage)), budgeted_(budgeted) {}

    std::unique_ptr<Storage> storage_;
    bool budgeted_ = false;
};

}  // namespace bookdrop::http
