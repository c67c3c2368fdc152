// How the upload slots are shared: no client beyond its quarter, no connection beyond its eight,
// and whatever comes back free for the next to ask.
#include "upload/upload_slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using bookdrop::SlotShares;
using bookdrop::UploadSlot;
using bookdrop::http::ConnectionUploads;

TEST(SlotShares, AQuarterForAClientAndEightForAConnection) {
    struct Case {
        std::size_t total;
        std::size_t per_client;
    };
    // 16 is the least the descriptor limit gives, 256 a soft limit of 1,024, 16,384 the unit's.
    for (const Case& c : {Case{1, 1}, Case{3, 1}, Case{4, 1}, Case{16, 4}, Case{25, 6},
                          Case{256, 64}, Case{16384, 4096}}) {
        SCOPED_TRACE(c.total);
        const SlotShares shares = SlotShares::of(c.total);
        EXPECT_EQ(shares.total, c.total);
        EXPECT_EQ(shares.per_client, c.per_client);
        EXPECT_EQ(shares.per_connection, 8u);
    }
}

using Refusal = UploadSlot::Refusal;

// Why `client` gets no slot now, if it gets one.
std::optional<Refusal> refusal(ConnectionUploads* connection, const std::string& client,
                               SlotShares shares) {
    auto taken = UploadSlot::try_take(connection, client, shares);
    if (auto* refused = std::get_if<Refusal>(&taken)) return *refused;
    return std::nullopt;
}

// Takes slots for `client` until one is refused.
std::vector<UploadSlot> take_all(const std::string& client, SlotShares shares,
                                 ConnectionUploads* connection = nullptr) {
    std::vector<UploadSlot> slots;
    for (;;) {
        auto taken = UploadSlot::try_take(connection, client, shares);
        if (!std::holds_alternative<UploadSlot>(taken) || slots.size() > shares.total) break;
        slots.push_back(std::move(std::get<UploadSlot>(taken)));
    }
    return slots;
}

TEST(UploadSlot, AClientGetsItsQuarterAndTheOthersTheRest) {
    const SlotShares shares = SlotShares::of(16);
    auto first = take_all("198.51.100.1", shares);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(refusal(nullptr, "198.51.100.1", shares), Refusal::busy);
    // Another client is not held back by the first one's share.
    auto second = take_all("198.51.100.2", shares);
    EXPECT_EQ(second.size(), 4u);
    auto third = take_all("198.51.100.3", shares);
    auto fourth = take_all("198.51.100.4", shares);
    // Every slot is held: a fifth client within its share is refused all the same.
    EXPECT_EQ(refusal(nullptr, "198.51.100.5", shares), Refusal::busy);
    // A slot given back goes to whoever asks next, and its client may take one again.
    first.pop_back();
    EXPECT_EQ(refusal(nullptr, "198.51.100.5", shares), std::nullopt);
    EXPECT_EQ(refusal(nullptr, "198.51.100.1", shares), std::nullopt);
    // Moved slots are given back once.
    std::vector<UploadSlot> moved;
    for (auto& slot : second) moved.push_back(std::move(slot));
    second.clear();
    EXPECT_EQ(refusal(nullptr, "198.51.100.2", shares), Refusal::busy);
    moved.clear();
    EXPECT_EQ(take_all("198.51.100.2", shares).size(), 4u);
}

TEST(UploadSlot, AConnectionHoldsItsShareAndAnotherIsNotHeldBack) {
    // A client's share larger than a connection's, so that the connection's is what stops it.
    const SlotShares shares = SlotShares::of(1000);
    ConnectionUploads connection;
    auto slots = take_all("203.0.113.1", shares, &connection);
    EXPECT_EQ(slots.size(), ConnectionUploads::share);
    EXPECT_TRUE(connection.full());
    EXPECT_EQ(refusal(&connection, "203.0.113.2", shares), Refusal::connection_full);
    ConnectionUploads other;
    EXPECT_EQ(refusal(&other, "203.0.113.1", shares), std::nullopt);
    slots.pop_back();
    EXPECT_FALSE(connection.full());
    EXPECT_EQ(refusal(&connection, "203.0.113.1", shares), std::nullopt);
    EXPECT_EQ(connection.held(), ConnectionUploads::share - 1);
}

}  // namespace
