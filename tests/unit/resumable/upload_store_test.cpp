#include "resumable/upload_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/temp_tree.hpp"

namespace bookdrop {
namespace {

namespace fs = std::filesystem;

class UploadStoreTest : public ::testing::Test {
  protected:
    UploadRecord record_for(std::string_view volume) {
        UploadRecord record;
        record.target = (tree.root() / "manga/Saga" / volume / "v.cbz").string();
        record.scan_folder = (tree.root() / "manga").string();
        record.created = now;
        return record;
    }
    std::string records() const { return (tree.root() / ".uploads").string(); }

    test::TempTree tree;
    std::int64_t now = 1'800'000'000;
};

TEST_F(UploadStoreTest, TheLimitCountsUnfinishedUploadsAcrossRestarts) {
    {
        UploadStore store(records(), 2);
        for (const char* volume : {"1", "2"}) {
            UploadRecord record = record_for(volume);
            ASSERT_TRUE(store.create(record));
            EXPECT_TRUE(fs::exists(record.part)) << record.part;
        }
        UploadRecord third = record_for("3");
        const auto refused = store.create(third);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error, UploadStore::CreateError::too_many);
    }
    UploadStore reopened(records(), 2);
    UploadRecord again = record_for("3");
    EXPECT_FALSE(reopened.create(again));
    EXPECT_EQ(reopened.sweep(now + UploadStore::max_age.count()), 2u);
    EXPECT_TRUE(reopened.create(again));
}

TEST_F(UploadStoreTest, AnUploadIsGoneOnceExpiredOrWhenItsPartLostBytes) {
    UploadStore store(records());
    UploadRecord expiring = record_for("1");
    const std::string expiring_id = *store.create(expiring);
    UploadRecord shrunk = record_for("2");
    const std::string shrunk_id = *store.create(shrunk);
    shrunk.offset = 10;
    {
        auto claim = store.claim(shrunk_id);
        ASSERT_TRUE(claim);
        ASSERT_FALSE(store.save(*claim, shrunk));
    }

    EXPECT_TRUE(store.load(expiring_id, now + UploadStore::max_age.count() - 1));
    EXPECT_FALSE(store.load(expiring_id, now + UploadStore::max_age.count()));
    EXPECT_FALSE(fs::exists(expiring.part));
    // The part is empty while the record counts ten bytes: the upload cannot go on.
    EXPECT_FALSE(store.load(shrunk_id, now));
    EXPECT_FALSE(fs::exists(shrunk.part));
    EXPECT_TRUE(fs::is_empty(records()));
}

TEST_F(UploadStoreTest, AppendsAreExclusiveAndACancelledOneCannotWriteItsRecordBack) {
    UploadStore store(records());
    UploadRecord record = record_for("1");
    const std::string id = *store.create(record);
    auto first = store.claim(id);
    ASSERT_TRUE(first);
    EXPECT_FALSE(store.claim(id));
    store.remove(id, record);
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(store.save(*first, record));
    EXPECT_FALSE(store.load(id, now));
    first.reset();
    EXPECT_TRUE(store.claim(id));
}

TEST_F(UploadStoreTest, ARecordCutShortOrLeftHalfWrittenIsSweptAway) {
    UploadStore store(records());
    UploadRecord record = record_for("1");
    const std::string id = *store.create(record);
    const fs::path file = fs::path(records()) / id;
    fs::resize_file(file, fs::file_size(file) / 2);
    std::ofstream(fs::path(records()) / (id + ".new")) << "target x\n";
    EXPECT_EQ(store.sweep(now), 1u);
    EXPECT_TRUE(fs::is_empty(records()));
}

}  // namespace
}  // namespace bookdrop
