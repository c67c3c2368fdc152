/*
 * Covers the key file of a library and the seal that ties an upload record to a token.
 * library_record_key creates token.key or reads the one that is there; a TokenSeal combines such a
 * key with a token's digest into a MAC, which seals compares with the record. Records that hold
 * only the bare digest are accepted as well, and renew rewrites them to the MAC.
 */
#include "resumable/token_seal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "config/temp_tree.hpp"

namespace bookdrop {
namespace {

namespace fs = std::filesystem;

// 64 characters, the length of a SHA-256 in hexadecimal, used in place of a real token's digest.
const std::string token_a(64, 'a');
const std::string token_b(64, 'b');

TEST(RecordKey, MadeOnceWholeAndPrivateThenReadByEveryInstanceEvenWhenTheyRace) {
    test::TempTree tree;
    const std::string folder = (tree.root() / ".uploads").string();
    std::vector<RecordKey> keys(8);
    std::vector<std::thread> instances;
    // Each thread writes only its own element, and the vector does not grow meanwhile, so the keys
    // need no lock. They may be read once the threads are joined.
    for (auto& key : keys) {
        instances.emplace_back([&key, &folder] { key = library_record_key(folder); });
    }
    for (auto& instance : instances) instance.join();
    // One distinct value among the eight shows that the threads which lost the race took the
    // winner's key rather than keeping their own.
    EXPECT_EQ(std::set<RecordKey>(keys.begin(), keys.end()).size(), 1u);
    EXPECT_EQ(library_record_key(folder), keys.front());
    EXPECT_NE(keys.front(), RecordKey{});

    // Nothing but the key is left: the names it was written under are gone.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    ASSERT_EQ(names, std::vector<std::string>{"token.key"});
    struct stat status {};
    ASSERT_EQ(::stat((folder + "/token.key").c_str(), &status), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 32);
}

TEST(RecordKey, AFileThatIsNoKeyStopsRatherThanBeingReplaced) {
    test::TempTree tree;
    // Contents of 0, 5 and 33 bytes: empty, too short, and one byte more than the 32 of a key.
    for (const std::string_view content :
         {std::string_view(""), std::string_view("short"),
          std::string_view("0123456789abcdef0123456789abcdef!")}) {
        tree.file(".uploads/token.key", content);
        EXPECT_THROW(library_record_key((tree.root() / ".uploads").string()), std::system_error)
            << content.size() << " bytes";
        // Reading the file back shows that the refusal left its content as it was.
        std::ifstream kept(tree.root() / ".uploads/token.key", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content);
    }
}

// Fills just the two fields a seal looks at. With both empty the record counts as made without a
// token.
UploadRecord made_with(std::string mac, std::string legacy = {}) {
    UploadRecord record;
    record.token_mac = std::move(mac);
    record.legacy_token_sha256 = std::move(legacy);
    return record;
}

TEST(TokenSeal, ARecordIsOnlyForTheTokenThatMadeItUnderTheSameKey) {
    RecordKey key{}, other_key{};
    key.fill(1);
    other_key.fill(2);
    const TokenSeal a(key, token_a), b(key, token_b), a_elsewhere(other_key, token_a), none;
    // The MAC is neither the digest itself nor the same under another library's key.
    EXPECT_EQ(a.mac().size(), 64u);
    EXPECT_NE(a.mac(), token_a);
    EXPECT_NE(a.mac(), b.mac());
    EXPECT_NE(a.mac(), a_elsewhere.mac());

    // The bare digest counts only in its own field: seal a accepts token_a as legacy_token_sha256
    // but not as token_mac. A record with neither value fits only the seal without a token, and
    // that seal refuses records that have one.
    struct Case {
        const char* what;
        UploadRecord record;
        const TokenSeal& seal;
        bool sealed;
    } cases[] = {
        {"its own token", made_with(a.mac()), a, true},
        {"another token", made_with(a.mac()), b, false},
        {"the same token under another key", made_with(a.mac()), a_elsewhere, false},
        {"no token set now", made_with(a.mac()), none, false},
        {"made without a token, one set now", made_with(""), a, false},
        {"made without a token, none set now", made_with(""), none, true},
        {"an older build's bare hash of the token", made_with("", token_a), a, true},
        {"an older build's bare hash of another token", made_with("", token_b), a, false},
        {"an older build's bare hash, no token set now", made_with("", token_a), none, false},
        {"the bare hash offered as the MAC", made_with(token_a), a, false},
        {"a MAC cut short", made_with(a.mac().substr(0, 63)), a, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.seal.seals(c.record), c.sealed) << c.what;
}

TEST(TokenSeal, AnOlderBuildsRecordTakesTheMacInPlaceOfTheBareHash) {
    RecordKey key{};
    key.fill(7);
    const TokenSeal seal(key, token_a);
    UploadRecord old = made_with("", token_a);
    // The owner text contains the bare digest too, so renew has to replace it there as well as in
    // the token field.
    old.owner = "token " + token_a;
    seal.renew(old);
    EXPECT_EQ(old.token_mac, seal.mac());
    EXPECT_TRUE(old.legacy_token_sha256.empty());
    EXPECT_EQ(old.owner, "token " + seal.mac());
    EXPECT_TRUE(seal.seals(old));

    UploadRecord current = made_with(seal.mac());
    current.owner = "token " + seal.mac();
    const UploadRecord before = current;
    seal.renew(current);
    // A record that already has the MAC must come out unchanged. Comparing the texts covers all
    // the stored fields at once.
    EXPECT_EQ(to_text(current), to_text(before));
}

}  // namespace
}  // namespace bookdrop
