// The memory request bodies are held in, shared by every connection of both protocols. A body
// holds buffers only for bytes that have arrived and its handler has not finished with, and the
// bytes held count against one budget, so memory under many concurrent uploads stays flat while
// every processor still has chunks to write. HTTP/1.1 takes buffers within the budget (beyond it a
// connection waits, and its client waits in TCP's window); HTTP/2 reserves the flow-control window
// it grants beyond each connection's first 64 KiB, since that is what the client may make us hold.
// An HTTP/2 window may grow beyond its start into a second, separate budget, but only while the
// first has room to spare: a client over a long round trip needs more in flight than the first
// budget holds, and nobody else wants the memory then. Bodies never hold more than both together.
// Returned buffers are kept for reuse up to the budget's worth: giving them back to the allocator
// costs fresh page faults for every chunk. What a burst takes beyond that goes back to the system
// once no body holds anything.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // The smallest buffer handed out outside the budget: one HTTP/2 DATA frame of the default size.
    static constexpr std::size_t tiny_size = 16 * 1024;
    static constexpr std::size_t budget = 8 * size;
    // Enough for one HTTP/2 upload through a long round trip to keep up with HTTP/1.1, whose bytes
    // in flight wait in the kernel's socket buffers instead (docs/flow_control.md has the figures).
    static constexpr std::size_t growth_budget = 16 << 20;

    // Empty: holds no buffer.
    ChunkBuffer() = default;
    // A buffer for a body of `wanted` bytes (read `size` at a time if larger), once the budget
    // has room for it; takers are served in turn. Not cancellable: buffers come back as soon as
    // some chunk has been written.
    static boost::asio::awaitable<ChunkBuffer> take(std::size_t wanted);
    // A buffer outside the budget, of the smallest size that holds `wanted` (at most `size`), for
    // a holder that may wait for its client while it holds the buffer, or whose bytes are already
    // covered by a reservation.
    static ChunkBuffer take_unbudgeted(std::size_t wanted = size);

    // Budget without a buffer, for memory a client may fill later (an HTTP/2 window). Never
    // waits: fails while the budget lacks room or anyone waits for a buffer.
    static bool reserve(std::size_t bytes);
    // Whether a waiter asks the holders of the budget to give back what they can spare
    // (contended() tells them), or waits patiently for what comes back of itself, served only
    // while nobody contends.
    enum class Patience { contend, wait };
    // The same, granted in turn with the takers of buffers when the budget has no room now: 0 if
    // granted at once, else a ticket, and `granted` is called (from any thread, so it must only
    // hand the news on) once it is, unless withdrawn before.
    static std::uint64_t reserve_in_turn(std::size_t bytes, std::function<void()> granted,
                                         Patience patience = Patience::contend);
    // A patient reservation still waiting starts to contend.
    static void contend(std::uint64_t ticket);
    // How many buffers have come back and waiters have been served so far: whether bodies still
    // move through the budget's holders.
    static std::uint64_t moves();
    // Takes a waiting reservation out of the queue; false if it had been granted already.
    static bool withdraw(std::uint64_t ticket);
    // Gives up a reservation of `bytes` waited for under `ticket`, whether or not its grant has
    // come meanwhile: it leaves the queue, or the bytes go back.
    static void give_up(std::uint64_t ticket, std::size_t bytes);
    static void unreserve(std::size_t bytes);
    // Someone who contends waits for room in the budget: reservations should shrink.
    static bool contended();
    // Nobody waits and the budget has room for `bytes` more.
    static bool has_room(std::size_t bytes);
    // Growth budget for a window to grow by: as much of `bytes` as is left, none unless the
    // budget itself has room for `spare` and nobody waits, so growth never keeps anyone out.
    static std::size_t reserve_growth(std::size_t bytes, std::size_t spare);
    static void unreserve_growth(std::size_t bytes);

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
