#include "resumable/upload_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/temp_tree.hpp"

namespace bookdrop {
namespace {

namespace fs = std::filesystem;
using Refusal = UploadStore::ClaimRefusal;

class UploadStoreTest : public ::testing::Test {
  protected:
    UploadRecord record_for(std::string_view volume, std::string owner = "address 192.0.2.1") {
        UploadRecord record;
        record.target = (tree.root() / "manga/Saga" / volume / "v.cbz").string();
        record.scan_folder = (tree.root() / "manga").string();
        record.created = now;
        record.touched = now;
        record.owner = std::move(owner);
        return record;
    }
    std::string records() const { return (tree.root() / ".uploads").string(); }

    // A claim given back is unlocked on the pool, a moment later.
    static boost::system::result<UploadStore::Claim, Refusal> claim_when_free(
        UploadStore& store, const std::string& id, std::int64_t at) {
        for (int attempt = 0;; ++attempt) {
            auto claim = store.try_claim(id, at);
            if (claim || claim.error() != Refusal::busy || attempt == 200) return claim;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    test::TempTree tree;
    std::int64_t now = 1'800'000'000;
};

TEST_F(UploadStoreTest, TheLimitCountsTheRecordsOnDiskOfEveryInstanceAndAQuarterPerClient) {
    UploadStore one(records(), 8), other(records(), 8);
    ASSERT_TRUE(one.create(record_for("a")));
    ASSERT_TRUE(other.create(record_for("b")));
    // A quarter of eight: the first client has its two, one on each instance.
    EXPECT_FALSE(one.create(record_for("c")));
    EXPECT_FALSE(other.create(record_for("c")));
    for (int n = 0; n < 6; ++n) {
        ASSERT_TRUE(other.create(record_for("d", "token " + std::to_string(n / 2)))) << n;
    }
    EXPECT_FALSE(one.create(record_for("e", "token 9")));
    // No folder in the library until an upload completes.
    EXPECT_FALSE(fs::exists(tree.root() / "manga"));
    // An hour without a byte frees every place at the next creation.
    UploadRecord later = record_for("e", "token 9");
    later.created = later.touched = now + UploadStore::idle_limit.count();
    EXPECT_TRUE(one.create(later));
}

TEST_F(UploadStoreTest, AnUploadIsGoneOnceIdleOrOldOrWhenItsPartLostBytes) {
    UploadStore store(records());
    std::string idle, old, shrunk;
    {
        auto a = store.create(record_for("1"));
        auto b = store.create(record_for("2"));
        auto c = store.create(record_for("3"));
        idle = a->id(), old = b->id(), shrunk = c->id();
        // Bytes arriving keep b young; c counts ten bytes its part does not have.
        b->record().touched = now + UploadStore::max_age.count() - 10;
        ASSERT_FALSE(b->save());
        c->record().offset = 10;
        ASSERT_FALSE(c->save());
    }
    const auto hour = UploadStore::idle_limit.count();
    EXPECT_TRUE(claim_when_free(store, idle, now + hour - 1));
    EXPECT_EQ(claim_when_free(store, idle, now + hour).error(), Refusal::missing);
    EXPECT_TRUE(claim_when_free(store, old, now + hour));
    EXPECT_EQ(claim_when_free(store, old, now + UploadStore::max_age.count()).error(), Refusal::missing);
    EXPECT_EQ(claim_when_free(store, shrunk, now).error(), Refusal::missing);
    // The last upload gone, its folder goes too.
    EXPECT_FALSE(fs::exists(records()));
}

TEST_F(UploadStoreTest, AClaimIsExclusiveAcrossInstancesAndTheHolderIsAskedToStop) {
    UploadStore here(records()), elsewhere(records());
    auto created = here.create(record_for("1"));
    ASSERT_TRUE(created);
    const std::string id = created->id();
    EXPECT_EQ(elsewhere.try_claim(id, now).error(), Refusal::busy);
    EXPECT_EQ(here.try_claim(id, now).error(), Refusal::busy);

    EXPECT_FALSE(elsewhere.ask_to_stop_here(id));
    EXPECT_FALSE(created->stop_marked());
    elsewhere.ask_to_stop_elsewhere(id);
    EXPECT_TRUE(created->stop_marked());
    EXPECT_FALSE(created->stop_requested());
    EXPECT_TRUE(here.ask_to_stop_here(id));
    EXPECT_TRUE(created->stop_requested());

    // The holder saves what it has; the newer claim reads it, and the marker is gone.
    created->record().offset = 0;
    created->record().length = 5;
    ASSERT_FALSE(created->save());
    EXPECT_EQ(elsewhere.try_claim(id, now).error(), Refusal::busy);
    { auto done = std::move(*created); }
    auto newer = claim_when_free(elsewhere, id, now);
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->record().length, 5u);
    EXPECT_FALSE(newer->stop_marked());
    EXPECT_FALSE(newer->stop_requested());
}

TEST_F(UploadStoreTest, ACancelledUploadLeavesNothingAndNoSaveBringsItBack) {
    UploadStore store(records()), elsewhere(records());
    auto claim = store.create(record_for("1"));
    ASSERT_TRUE(claim);
    const std::string id = claim->id();
    const std::string part = claim->record().part;
    EXPECT_TRUE(fs::exists(part));
    claim->remove();
    EXPECT_TRUE(claim->save());
    EXPECT_EQ(elsewhere.try_claim(id, now).error(), Refusal::missing);
    EXPECT_FALSE(elsewhere.peek(id));
    EXPECT_FALSE(fs::exists(records()));
}

TEST_F(UploadStoreTest, AStopAskedOfAnUploadAlreadyRemovedLeavesNoMarker) {
    UploadStore store(records()), elsewhere(records());
    auto kept = store.create(record_for("1"));
    auto removed = store.create(record_for("2"));
    ASSERT_TRUE(kept);
    ASSERT_TRUE(removed);
    const std::string id = removed->id();
    removed->remove();
    // A request that found the upload busy asks its holder to stop just after the holder removed it.
    elsewhere.ask_to_stop_elsewhere(id);
    EXPECT_FALSE(fs::exists(fs::path(records()) / (id + ".stop")));
    EXPECT_TRUE(fs::exists(records()));
}

TEST_F(UploadStoreTest, ACheckpointCountsWhatWasWrittenOnlyOnceTheRecordSaysSo) {
    UploadStore store(records());
    auto claim = store.create(record_for("1"));
    ASSERT_TRUE(claim);
    const int fd = ::open(claim->record().part.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    claim->appending(fd, false);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    claim->wrote(10);
    EXPECT_EQ(store.peek(claim->id())->offset, 0u);
    ASSERT_FALSE(claim->checkpoint());
    EXPECT_EQ(store.peek(claim->id())->offset, 10u);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    claim->wrote(3);
    // What the termination does with every running append.
    store.checkpoint_running_appends();
    EXPECT_EQ(store.peek(claim->id())->offset, 13u);
    ASSERT_FALSE(claim->end_append());
    EXPECT_EQ(claim->record().offset, 13u);
    ::close(fd);
}

// An append whose request carries a Content-Digest: its bytes are unchecked until its end.
TEST_F(UploadStoreTest, AHeldBackAppendCountsNothingBeforeItsEndAndADiscardedOneNothingAtAll) {
    UploadStore store(records());
    auto claim = store.create(record_for("1"));
    ASSERT_TRUE(claim);
    const int fd = ::open(claim->record().part.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const bool vouched_for : {true, false}) {
        claim->appending(fd, true);
        ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        claim->wrote(10);
        ASSERT_FALSE(claim->checkpoint());
        store.checkpoint_running_appends();
        EXPECT_EQ(store.peek(claim->id())->offset, vouched_for ? 0u : 10u);
        ASSERT_FALSE(vouched_for ? claim->end_append() : claim->discard_append());
        EXPECT_EQ(claim->record().offset, 10u);
        EXPECT_EQ(store.peek(claim->id())->offset, 10u);
    }
    ::close(fd);
}

TEST_F(UploadStoreTest, ARecordCutShortAndLeftoversOfDeadWritersAreSweptAway) {
    UploadStore store(records());
    std::string id, part;
    {
        auto claim = store.create(record_for("1"));
        id = claim->id();
        part = claim->record().part;
        claim->release();
    }
    const fs::path file = fs::path(records()) / id;
    fs::resize_file(file, fs::file_size(file) / 2);
    std::ofstream(fs::path(records()) / (id + ".new")) << "target x\n";
    EXPECT_EQ(store.sweep(UploadStore::now()), 1u);
    // The part and the staged record outlive the record by the idle limit, in case a writer is
    // still at work on them.
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(store.sweep(UploadStore::now() + UploadStore::idle_limit.count()), 0u);
    EXPECT_FALSE(fs::exists(records()));
}

}  // namespace
}  // namespace bookdrop
