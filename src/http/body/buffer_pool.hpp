// Free buffers for request bodies, shared by every connection. It decides nothing about how many
// may be out (the body budget does): it keeps what comes back for reuse, up to the budget's shared
// part, since a buffer given back to the allocator costs fresh page faults for every chunk, and
// once nothing is out it gives the pages a burst took beyond that back to the system.
#pragma once

#include <cstddef>
#include <memory>

namespace bookdrop::http {

class BufferPool {
  public:
    // Owns a buffer of the pool until it goes back, on reset() or destruction.
    class Buffer {
      public:
        Buffer() = default;
        Buffer(Buffer&& other) noexcept = default;
        Buffer& operator=(Buffer&& other) noexcept;
        ~Buffer() { reset(); }

        void reset();
        char* data() { return storage_.get(); }
        std::size_t capacity() const { return capacity_; }
        explicit operator bool() const { return storage_ != nullptr; }

      private:
        friend class BufferPool;
        std::unique_ptr<char[]> storage_;
        std::size_t capacity_ = 0;
    };

    // Each chunk costs one hand-off to the file-writing pool and back, so chunks are large.
    static constexpr std::size_t largest = 256 * 1024;
    // One HTTP/2 DATA frame of the default size.
    static constexpr std::size_t smallest = 16 * 1024;

    // The capacity take() gives for `wanted` bytes: a power of two from smallest to largest.
    static std::size_t capacity_for(std::size_t wanted);
    static Buffer take(std::size_t wanted);
    // Gives the pages a burst took beyond the stock back to the system, once the burst is over;
    // called when the last buffer or the last credit comes back.
    static void trim_after_burst();
};

}  // namespace bookdrop::http
