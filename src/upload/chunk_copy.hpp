// A copy of a body's chunk that the body pump keeps while the body reads on, so that the next
// chunk arrives while this one is still being hashed and written. Its buffer is paid from the
// body budget as the body's own chunks are, and counted as held, so a copy never takes memory
// beyond the budget; it is only made when the budget has room at once, never by waiting while
// the body's chunk is held.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/body/buffer_pool.hpp"

namespace bookdrop {

class ChunkCopy {
  public:
    // None when the budget has no room now or someone waits for it.
    static std::optional<ChunkCopy> of(std::string_view chunk);

    ChunkCopy(ChunkCopy&& other) noexcept;
    ChunkCopy& operator=(ChunkCopy&&) = delete;
    ~ChunkCopy() { give_back(); }

    std::string_view view() { return {buffer_.data(), size_}; }
    // The buffer and its payment go back now; the view is invalid afterwards.
    void give_back();

  private:
    ChunkCopy(http::BufferPool::Buffer buffer, std::string_view chunk);

    http::BufferPool::Buffer buffer_;
    std::size_t size_;
};

}  // namespace bookdrop
