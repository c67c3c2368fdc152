#include "upload/chunk_copy.hpp"

#include <utility>

#include "http/body/body_budget.hpp"

namespace bookdrop {

using http::BodyBudget;
using http::BufferPool;

std::optional<ChunkCopy> ChunkCopy::of(std::string_view chunk) {
    const std::size_t capacity = BufferPool::capacity_for(chunk.size());
    if (chunk.size() > capacity || !BodyBudget::process().try_acquire(capacity)) return std::nullopt;
    return ChunkCopy(BufferPool::take(capacity), chunk);
}

ChunkCopy::ChunkCopy(BufferPool::Buffer buffer, std::string_view chunk)
    : buffer_(std::move(buffer)), size_(chunk.size()) {
    chunk.copy(buffer_.data(), size_);
    BodyBudget::process().hold(size_);
}

ChunkCopy::ChunkCopy(ChunkCopy&& other) noexcept
    : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {}

void ChunkCopy::give_back() {
    if (!buffer_) return;
    BodyBudget::process().unhold(size_);
    BodyBudget::process().release(buffer_.capacity());
    buffer_.reset();
    size_ = 0;
}

}  // namespace bookdrop
