#include "runtime/descriptor_shares.hpp"

#include <gtest/gtest.h>

namespace bookdrop {
namespace {

// Whatever the limit from 64 up and whatever the process holds at start (within reason), every
// slot at its fullest and every connection together stay within the limit, and there is always
// a slot and at least one connection for each.
TEST(DescriptorShares, EverySlotAtItsFullestAndEveryConnectionFitTheLimit) {
    for (std::size_t limit = 64; limit <= 70'000; limit += limit < 2'000 ? 1 : 997) {
        for (const std::size_t in_use : {3u, 14u, 24u}) {
            const auto shares = shares_of(limit, in_use);
            EXPECT_LE(in_use + descriptors_in_reserve + shares.upload_slots * descriptors_per_upload +
                          shares.connections,
                      limit)
                << limit << " " << in_use;
            EXPECT_GE(shares.upload_slots, 1u) << limit;
            EXPECT_GE(shares.connections, shares.upload_slots) << limit;
        }
    }
}

TEST(DescriptorShares, HalfOfWhatIsFreeGoesToUploads) {
    struct Case {
        std::size_t limit, in_use, slots, connections;
    } cases[] = {
        {64, 14, 2, 18},
        {100, 14, 4, 38},
        {1024, 14, 62, 498},
        {65536, 14, 4094, 32754},
    };
    for (const auto& c : cases) {
        const auto shares = shares_of(c.limit, c.in_use);
        EXPECT_EQ(shares.upload_slots, c.slots) << c.limit;
        EXPECT_EQ(shares.connections, c.connections) << c.limit;
    }
}

}  // namespace
}  // namespace bookdrop
