/*
 * Writes upload records to text and reads them back, whole, with fields missing and with damage,
 * and checks the form of upload ids. to_text and record_from_text must agree on each field, and a
 * text that is not exactly a record has to give none at all.
 */
#include "resumable/upload_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "resumable/upload_id.hpp"

namespace bookdrop {
namespace {

// Gives each field a value of its own, so a field that is lost or swapped with another shows up in
// the comparison. The line break in the paths would split a line of the text if it were written as
// it is.
UploadRecord full_record() {
    UploadRecord record;
    record.target = "/library/manga/Line\nBreak 100%/v1/v1.cbz";
    record.part = "/library/manga/Line\nBreak 100%/v1/.abc.part";
    record.scan_folder = "/library/manga";
    record.content_type = "application/vnd.comicbook+zip";
    record.offset = 123456789;
    record.length = 987654321;
    record.digest_fields = {{"Content-Digest", "sha-256=:AAAA:"}};
    record.created = 1797000000;
    record.touched = 1797000600;
    record.owner = "address 192.0.2.1";
    record.token_mac = "00ff";
    record.legacy_token_sha256 = "ff00";
    return record;
}

TEST(UploadRecord, EveryFieldSurvivesTheTextIncludingLineBreaksInPaths) {
    const UploadRecord record = full_record();
    const auto back = record_from_text(to_text(record));
    // Stops the test here if nothing was read, since the checks below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, record.target);
    EXPECT_EQ(back->part, record.part);
    EXPECT_EQ(back->scan_folder, record.scan_folder);
    EXPECT_EQ(back->content_type, record.content_type);
    EXPECT_EQ(back->offset, record.offset);
    EXPECT_EQ(back->length, record.length);
    EXPECT_EQ(back->digest_fields, record.digest_fields);
    EXPECT_EQ(back->created, record.created);
    EXPECT_EQ(back->touched, record.touched);
    EXPECT_EQ(back->owner, record.owner);
    EXPECT_EQ(back->token_mac, record.token_mac);
    EXPECT_EQ(back->legacy_token_sha256, record.legacy_token_sha256);
}

TEST(UploadRecord, ARecordWithoutTheLastByteTimeWasTouchedWhenCreated) {
    std::string text = to_text(full_record());
    // Removes the whole line with its line break, hence the + 1. If it reads "touched 1797000600",
    // the break is 18 characters after the start and 19 are erased. Without the + 1 an empty line
    // would stay behind.
    text.erase(text.find("touched "), text.find('\n', text.find("touched ")) - text.find("touched ") + 1);
    const auto back = record_from_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->touched, back->created);
}

// An absent length must come back as absent rather than as 0, and the emptied fields as empty.
TEST(UploadRecord, OptionalFieldsStayAbsent) {
    UploadRecord record = full_record();
    record.length.reset();
    record.digest_fields.clear();
    record.token_mac.clear();
    record.legacy_token_sha256.clear();
    const auto back = record_from_text(to_text(record));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->length);
    EXPECT_TRUE(back->digest_fields.empty());
    EXPECT_TRUE(back->token_mac.empty());
    EXPECT_TRUE(back->legacy_token_sha256.empty());
}

TEST(UploadRecord, ATextCutShortOrGarbledIsNoRecord) {
    const std::string text = to_text(full_record());
    // Every cut before the end marker is refused, so a half-written record is never believed.
    for (std::size_t cut = 0; cut + 1 < text.size(); ++cut) {
        EXPECT_FALSE(record_from_text(text.substr(0, cut))) << "cut at " << cut;
    }
    // Three kinds of damage around an otherwise good text: a line after the end, an offset that is
    // no number, and a field name the reader does not know.
    for (const std::string& garbled :
         {text + "extra 1\n", "offset x\n" + text, "colour blue\n" + text}) {
        EXPECT_FALSE(record_from_text(garbled)) << garbled;
    }
}

TEST(UploadId, NewIdsAreDistinctUrlSafeAndRecognised) {
    const auto first = new_upload_id();
    const auto second = new_upload_id();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 22u);
    EXPECT_TRUE(is_upload_id(*first));
    // The path has the right length of 22 characters, so it is its dots and slashes that must get
    // it refused. The padding sign is no part of an id either.
    for (const char* bad : {"", "short", "../../etc/passwd/aaaaa", "AAAAAAAAAAAAAAAAAAAAA=",
                            "AAAAAAAAAAAAAAAAAAAAAAA"}) {
        EXPECT_FALSE(is_upload_id(bad)) << bad;
    }
}

}  // namespace
}  // namespace bookdrop
