#include "upload/upload_slots.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "runtime/descriptor_shares.hpp"

namespace bookdrop {
namespace {

// Every slot held, as a whole and by client address. Slots are taken and given back once per
// upload, so one lock over both costs nothing that shows.
struct Holders {
    std::mutex mutex;
    std::size_t total = 0;
    // Only clients holding a slot have an entry.
    std::unordered_map<std::string, std::size_t> per_client;
};

Holders& holders() {
    static Holders instance;
    return instance;
}

}  // namespace

SlotShares SlotShares::of(std::size_t total) {
    // Never none: a bound too small to be shared still lets every client upload.
    return SlotShares{total, std::max<std::size_t>(1, total / 4), http::ConnectionUploads::share};
}

std::size_t UploadSlot::default_limit() { return descriptor_shares().upload_slots; }

std::variant<UploadSlot, UploadSlot::Refusal> UploadSlot::try_take(
    http::ConnectionUploads* connection, std::string client, SlotShares shares) {
    if (connection && connection->held() >= shares.per_connection) return Refusal::connection_full;
    {
        Holders& all = holders();
        const std::lock_guard lock(all.mutex);
        if (all.total >= shares.total) return Refusal::busy;
        std::size_t& mine = all.per_client[client];
        if (mine >= shares.per_client) return Refusal::busy;
        ++mine;
        ++all.total;
    }
    if (connection) connection->hold();
    return UploadSlot(connection, std::move(client));
}

UploadSlot::UploadSlot(http::ConnectionUploads* connection, std::string client)
    : connection_(connection), client_(std::move(client)) {}

UploadSlot::UploadSlot(UploadSlot&& other) noexcept
    : connection_(other.connection_),
      client_(std::move(other.client_)),
      held_(std::exchange(other.held_, false)) {}

UploadSlot::~UploadSlot() {
    if (!held_) return;
    {
        Holders& all = holders();
        const std::lock_guard lock(all.mutex);
        --all.total;
        const auto mine = all.per_client.find(client_);
        if (--mine->second == 0) all.per_client.erase(mine);
    }
    if (connection_) {
        connection_->give_back();
    }
}

http::Response refuse_upload(UploadSlot::Refusal refusal, Logging& logging) {
    // A refused stream is the connection's business and its debug record: errors are never
    // suppressed, and a client may open refused streams as fast as it likes.
    const bool refuse_stream = refusal == UploadSlot::Refusal::connection_full;
    if (!refuse_stream) logging.error("Too Many Uploads In Progress");
    auto busy = http::Response::text(503, "Too Many Uploads In Progress");
    busy.headers.emplace_back("Retry-After", "5");
    busy.refuse_stream = refuse_stream;
    return busy;
}

}  // namespace bookdrop
