// The uploads in progress, bounded process-wide and shared out. Each holds a file and a
// connection's socket, so without a bound a client opening many streams or connections takes
// every descriptor and new uploads hang; beyond it an upload is refused at once and the client
// asked to come back. No client may hold more than a quarter of the slots and no connection more
// than its share, so one client cannot keep the others out however many streams it opens.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "http/connection_uploads.hpp"
#include "http/response.hpp"
#include "logging/logging.hpp"

namespace bookdrop {

// What one client and one connection may hold of `total` slots.
struct SlotShares {
    std::size_t total;
    std::size_t per_client;
    std::size_t per_connection;

    static SlotShares of(std::size_t total);
};

class UploadSlot {
  public:
    // Why an upload got no slot.
    enum class Refusal {
        // The connection holds its share: it may send the request again once one has ended.
        connection_full,
        // The client holds its share, or every slot is taken.
        busy,
    };

    // A slot within the connection's share (none: a connection that carries one request at a
    // time), the client's share and the total.
    static std::variant<UploadSlot, Refusal> try_take(
        http::ConnectionUploads* connection, std::string client,
        SlotShares shares = SlotShares::of(default_limit()));

    // As many as the descriptor limit has room for, each with everything an upload may hold.
    static std::size_t default_limit();

    UploadSlot(UploadSlot&& other) noexcept;
    UploadSlot& operator=(UploadSlot&&) = delete;
    ~UploadSlot();

  private:
    UploadSlot(http::ConnectionUploads* connection, std::string client);

    http::ConnectionUploads* connection_;
    std::string client_;
    bool held_ = true;
};

// The answer to a refusal: 503 with Retry-After, logged, or for a full connection a refused
// stream.
http::Response refuse_upload(UploadSlot::Refusal refusal, Logging& logging);

}  // namespace bookdrop
