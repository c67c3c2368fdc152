// The uploads in progress, bounded process-wide. Each holds a file and a connection's socket, so
// without a bound a client opening many streams or connections takes every descriptor and new
// uploads hang; beyond it an upload is refused at once and the client asked to come back.
#pragma once

#include <cstddef>
#include <optional>

namespace bookdrop {

class UploadSlot {
public:
    // A slot, or nothing when `limit` uploads are already in progress.
    static std::optional<UploadSlot> try_take(std::size_t limit = default_limit());

    // A quarter of the descriptor limit: the other three quarters are left to connections
    // (several may wait for each upload in progress) and to the process's own files.
    static std::size_t default_limit();

    UploadSlot(UploadSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    UploadSlot& operator=(UploadSlot&&) = delete;
    ~UploadSlot();

private:
    UploadSlot() = default;
    bool held_ = true;
};

}  // namespace bookdrop
