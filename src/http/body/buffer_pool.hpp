// Free buffers for request bodies, shared by every connection. It decides nothing about how many
// may be out (the body budget does): it keeps what comes back for reuse, as much as the budget's
// shared part, since a buffer given back to the allocator costs fresh page faults for every chunk,
// and once nothing is out it gives the pages a burst took beyond that back to the system.
#pragma once

#include <cstddef>
#include <memory>

namespace bookdrop::http {

class BufferPool {
  public:
    // A buffer of at least `wanted` bytes (at most `largest`): one of `largest`, `medium` or
    // `smallest`, the smallest that holds it.
    class Buffer {
      public:
        Buffer() = default;
        Buffer(Buffer&& other) noexcept;
        Buffer& operator=(Buffer&& other) noexcept;
        ~Buffer() { reset(); }

        // Back to the pool; empty afterwards.
        void reset();
        char* data() { return storage_.get(); }
        std::size_t capacity() const { return capacity_; }
        explicit operator bool() const { return storage_ != nullptr; }

      private:
        friend class BufferPool;
        Buffer(std::unique_ptr<char[]> storage, std::size_t capacity)
            : storage_(std::move(storage)), capacity_(capacity) {}
        std::unique_ptr<char[]> storage_;
        std::size_t capacity_ = 0;
    };

    // Each chunk costs one hand-off to the file-writing pool and back, so chunks are large.
    static constexpr std::size_t largest = 256 * 1024;
    // A small upload (the common case) costs the budget a quarter of a large chunk.
    static constexpr std::size_t medium = 64 * 1024;
    // One HTTP/2 DATA frame of the default size.
    static constexpr std::size_t smallest = 16 * 1024;

    static Buffer take(std::size_t wanted);
    static std::size_t capacity_for(std::size_t wanted);
};

}  // namespace bookdrop::http
