#include "book/write_book_metadata.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "book/book_fixtures.hpp"
#include "book/opf_series.hpp"
#include "book/zip_fixture.hpp"

namespace bookdrop::book {
namespace {

using namespace test;
using Result = BookMetadataOutcome::Result;

const std::string epub3_plain = epub_with(opf("3.0", ""));
const std::string epub2_plain = epub_with(opf("2.0", ""));
const std::string epub3_series = epub_with(opf("3.0",
    "    <meta property=\"belongs-to-collection\" id=\"c1\">Saga</meta>\n"
    "    <meta refines=\"#c1\" property=\"collection-type\">series</meta>\n"
    "    <meta refines=\"#c1\" property=\"group-position\">1</meta>\n"));
const std::string epub2_series = epub_with(opf("2.0",
    "    <meta name=\"calibre:series\" content=\"Saga\"/>\n"
    "    <meta name=\"calibre:series_index\" content=\"1.0\"/>\n"));
// The page reads the collection (Beta 4), Kavita the last of each kind (Alpha 3); a set the book
// belongs to must survive.
const std::string epub3_conflicting = epub_with(opf("3.0",
    "    <meta property=\"belongs-to-collection\" id=\"c1\">Beta</meta>\n"
    "    <meta refines=\"#c1\" property=\"collection-type\">series</meta>\n"
    "    <meta refines=\"#c1\" property=\"group-position\">4</meta>\n"
    "    <meta property=\"belongs-to-collection\" id=\"c2\">Box Set</meta>\n"
    "    <meta refines=\"#c2\" property=\"collection-type\">set</meta>\n"
    "    <meta name=\"calibre:series\" content=\"Alpha\"/>\n"
    "    <meta name=\"calibre:series_index\" content=\"3\"/>\n"));
const std::string epub3_series_only = epub_with(opf("3.0",
    "    <meta name=\"calibre:series\" content=\"Saga\"/>\n"));

const std::string comic_info_full =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<ComicInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "  <Title>Romance Dawn</Title>\n"
    "  <Series>One Piece (Digital)</Series>\n"
    "  <Number>1</Number>\n"
    "  <Volume>-1</Volume>\n"
    "  <Summary>Luffy &amp; friends</Summary>\n"
    "  <Writer>Eiichiro Oda</Writer>\n"
    "</ComicInfo>\n";
const std::string comic_info_saga =
    "<?xml version=\"1.0\"?>\n<ComicInfo>\n  <Series>Saga</Series>\n  <Volume>1</Volume>\n</ComicInfo>\n";
const std::string comic_info_writer_only =
    "<?xml version=\"1.0\"?>\n<ComicInfo>\n  <Writer>Someone</Writer>\n</ComicInfo>\n";
const std::string cbz_plain = cbz_with(nullptr);
const std::string cbz_full = cbz_with(&comic_info_full);
const std::string cbz_saga = cbz_with(&comic_info_saga);
const std::string cbz_writer_only = cbz_with(&comic_info_writer_only);
const std::string pdf = "%PDF-1.7 not an archive";

std::string member(const std::string& archive, const std::string& name) {
    for (const ReadMember& read : read_back(archive)) {
        if (read.name == name) return read.content;
    }
    return "";
}

// The names as an independent reading of the rewritten package document finds them: every
// calibre value and every series collection must agree, and the series collection must come
// after any other collection (Kavita keeps the last one).
struct OpfReading {
    std::vector<std::string> calibre_series, calibre_index, collections, positions;
    bool series_collection_last = true;
};

OpfReading read_opf(const std::string& text) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(text.c_str()));
    OpfReading reading;
    std::string last_collection_type;
    for (const pugi::xpath_node& found : document.select_nodes("//*[local-name()='meta']")) {
        const pugi::xml_node meta = found.node();
        const std::string name = meta.attribute("name").value();
        const std::string property = meta.attribute("property").value();
        if (name == "calibre:series") reading.calibre_series.push_back(meta.attribute("content").value());
        if (name == "calibre:series_index") reading.calibre_index.push_back(meta.attribute("content").value());
        if (property == "belongs-to-collection") {
            const std::string id = meta.attribute("id").value();
            const std::string type = document.select_node(
                ("//*[@refines='#" + id + "' and @property='collection-type']").c_str()).node().text().get();
            last_collection_type = type;
            if (type != "series") continue;
            reading.collections.push_back(meta.text().get());
            reading.positions.push_back(document.select_node(
                ("//*[@refines='#" + id + "' and @property='group-position']").c_str()).node().text().get());
        }
    }
    reading.series_collection_last = last_collection_type.empty() || last_collection_type == "series";
    return reading;
}

struct Case {
    const char* what;
    const std::string& book;
    const char* extension;
    BookMetadata mode;
    const char* volume;
    Result result;
    // What the log says, in part.
    const char* message;
};

class WriteBookMetadata : public testing::TestWithParam<Case> {};

TEST_P(WriteBookMetadata, GivesTheOutcomeAndTouchesOnlyTheDirectoryAndOneEntry) {
    const Case& c = GetParam();
    BookFile file(c.book);
    const BookMetadataOutcome outcome = write_book_metadata(file.fd(), c.extension, "Saga", c.volume, c.mode);
    EXPECT_EQ(outcome.result, c.result) << outcome.message.exact();
    EXPECT_NE(outcome.message.exact().find(c.message), std::string::npos) << outcome.message.exact();
    const std::string after = file.bytes();
    if (c.result != Result::written) {
        EXPECT_EQ(after, c.book);
        return;
    }
    // Everything before the old central directory is still there, byte for byte.
    const std::vector<ReadMember> before_members = read_back(c.book);
    const std::vector<ReadMember> after_members = read_back(after);
    ASSERT_GE(after_members.size(), before_members.size());
    for (std::size_t i = 0; i < before_members.size(); ++i) {
        EXPECT_EQ(after_members[i].name, before_members[i].name);
        if (after_members[i].name != "OEBPS/content.opf" && after_members[i].name != "ComicInfo.xml") {
            EXPECT_EQ(after_members[i].content, before_members[i].content) << after_members[i].name;
        }
    }
    if (std::string_view(c.extension) == "epub") {
        EXPECT_EQ(after_members[0].name, "mimetype");
        EXPECT_EQ(after_members[0].method, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Books, WriteBookMetadata,
    testing::Values(
        Case{"epub3_plain_missing", epub3_plain, "epub", BookMetadata::missing, "Vol 1", Result::written,
             "Series 'Saga', Volume 1 written into the book"},
        Case{"epub2_plain_always", epub2_plain, "epub", BookMetadata::always, "Vol 10.5", Result::written,
             "Series 'Saga', Volume 10.5 written into the book"},
        Case{"epub3_series_missing", epub3_series, "epub", BookMetadata::missing, "Vol 2", Result::unchanged,
             "The Book Already Names Series 'Saga', Volume '1'"},
        Case{"epub3_same_series_always", epub3_series, "epub", BookMetadata::always, "Vol 1", Result::unchanged,
             "Already Names"},
        Case{"epub2_same_series_always", epub2_series, "epub", BookMetadata::always, "Vol 01", Result::unchanged,
             "Already Names"},
        Case{"epub3_other_volume_always", epub3_series, "epub", BookMetadata::always, "Vol 2", Result::written,
             "Volume 2 written"},
        Case{"epub3_conflicting_missing", epub3_conflicting, "epub", BookMetadata::missing, "Vol 1",
             Result::unchanged, "Series 'Alpha', Volume '3'"},
        Case{"epub3_conflicting_always", epub3_conflicting, "epub", BookMetadata::always, "Vol 1",
             Result::written, "Series 'Saga', Volume 1 written"},
        // Kavita takes a series only with its index: this book names none yet.
        Case{"epub3_series_without_index_missing", epub3_series_only, "epub", BookMetadata::missing,
             "Vol 1", Result::written, "Series 'Saga', Volume 1 written"},
        Case{"epub_volume_without_number", epub3_plain, "epub", BookMetadata::missing, "Saga Three",
             Result::not_written, "Book Stored As Sent: volume 'Saga Three' has no number"},
        Case{"epub_off", epub3_plain, "epub", BookMetadata::off, "Vol 1", Result::unchanged, ""},
        Case{"cbz_plain_missing", cbz_plain, "cbz", BookMetadata::missing, "Vol 1", Result::written,
             "Series 'Saga', Volume 1 written"},
        Case{"cbz_full_missing", cbz_full, "cbz", BookMetadata::missing, "Vol 3", Result::written,
             "Volume 3 written"},
        Case{"cbz_full_always", cbz_full, "cbz", BookMetadata::always, "Vol 3", Result::written,
             "Series 'Saga', Volume 3 written"},
        Case{"cbz_same_always", cbz_saga, "cbz", BookMetadata::always, "Vol 1", Result::unchanged,
             "Already Names"},
        Case{"cbz_writer_only_missing", cbz_writer_only, "cbz", BookMetadata::missing, "Vol 2",
             Result::written, "Series 'Saga', Volume 2 written"},
        Case{"pdf", pdf, "pdf", BookMetadata::always, "Vol 1", Result::unchanged, ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

std::optional<std::string> opf_after(const std::string& book, BookMetadata mode, const char* volume) {
    BookFile file(book);
    const auto outcome = write_book_metadata(file.fd(), "epub", "Saga", volume, mode);
    if (outcome.result != Result::written) return std::nullopt;
    return member(file.bytes(), "OEBPS/content.opf");
}

TEST(EpubMetadata, Epub3GetsCalibreAndACollectionThatAgreeWithEachOther) {
    const auto text = opf_after(epub3_conflicting, BookMetadata::always, "Vol 10.5");
    ASSERT_TRUE(text);
    const OpfReading reading = read_opf(*text);
    EXPECT_EQ(reading.calibre_series, std::vector<std::string>{"Saga"});
    EXPECT_EQ(reading.calibre_index, std::vector<std::string>{"10.5"});
    EXPECT_EQ(reading.collections, std::vector<std::string>{"Saga"});
    EXPECT_EQ(reading.positions, std::vector<std::string>{"10.5"});
    EXPECT_TRUE(reading.series_collection_last);
    EXPECT_NE(text->find(">Box Set</meta>"), std::string::npos);
    EXPECT_NE(text->find("<dc:title>Saga One</dc:title>"), std::string::npos);
}

TEST(EpubMetadata, Epub2GetsCalibreOnly) {
    const auto text = opf_after(epub2_plain, BookMetadata::missing, "Vol 1");
    ASSERT_TRUE(text);
    const OpfReading reading = read_opf(*text);
    EXPECT_EQ(reading.calibre_series, std::vector<std::string>{"Saga"});
    EXPECT_EQ(reading.calibre_index, std::vector<std::string>{"1"});
    EXPECT_TRUE(reading.collections.empty());
    EXPECT_EQ(text->find("property="), std::string::npos);
}

// Entities, line ends, comments, attribute quotes and spacing of the rest of the document are
// as written; the new metas follow the last element of the metadata with its indentation.
TEST(EpubMetadata, EverythingElseInThePackageDocumentStaysAsWritten) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!-- made by hand -->\r\n"
        "<opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier='id'>\r\n"
        "\t<opf:metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\r\n"
        "\t\t<dc:title>Caf&#233; &amp; Cr&#xE8;me</dc:title>\r\n"
        "\t\t<dc:description><![CDATA[<b>bold</b>]]></dc:description>\r\n"
        "\t\t<opf:meta name='quote' content='say \"hi\"'/>";
    const std::string tail =
        "\r\n\t</opf:metadata>\r\n"
        "\t<opf:manifest><opf:item id=\"t\" href=\"t.xhtml\" media-type=\"application/xhtml+xml\"/></opf:manifest>\r\n"
        "\t<opf:spine><opf:itemref idref=\"t\"/></opf:spine>\r\n"
        "</opf:package>\r\n";
    const auto text = opf_after(epub_with(head + tail), BookMetadata::missing, "Vol 1");
    ASSERT_TRUE(text);
    const std::string expected_head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!-- made by hand -->\r\n"
        "<opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier=\"id\">\r\n"
        "\t<opf:metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\r\n"
        "\t\t<dc:title>Caf&#233; &amp; Cr&#xE8;me</dc:title>\r\n"
        "\t\t<dc:description><![CDATA[<b>bold</b>]]></dc:description>\r\n"
        "\t\t<opf:meta name=\"quote\" content=\"say &quot;hi&quot;\"/>";
    EXPECT_EQ(*text, expected_head +
                         "\r\n\t\t<opf:meta name=\"calibre:series\" content=\"Saga\"/>"
                         "\r\n\t\t<opf:meta name=\"calibre:series_index\" content=\"1\"/>" +
                         tail);
}

TEST(EpubMetadata, NamesAreEscapedAndTheCollectionIdIsNew) {
    BookFile file(epub_with(opf("3.0", "    <meta property=\"dcterms:modified\" id=\"series\">2020-01-01T00:00:00Z</meta>\n")));
    const auto outcome = write_book_metadata(file.fd(), "epub", "Tom & Jerry <\"Cats\">", "Vol 1", BookMetadata::missing);
    ASSERT_EQ(outcome.result, Result::written) << outcome.message.exact();
    const std::string text = member(file.bytes(), "OEBPS/content.opf");
    const OpfReading reading = read_opf(text);
    EXPECT_EQ(reading.calibre_series, std::vector<std::string>{"Tom & Jerry <\"Cats\">"});
    EXPECT_EQ(reading.collections, std::vector<std::string>{"Tom & Jerry <\"Cats\">"});
    EXPECT_NE(text.find("id=\"series-2\""), std::string::npos);
}

TEST(ComicMetadata, OnlySeriesAndVolumeChangeAndNewOnesGoWhereTheSchemaPutsThem) {
    BookFile file(cbz_writer_only);
    ASSERT_EQ(write_book_metadata(file.fd(), "cbz", "Saga", "Vol 2", BookMetadata::missing).result,
              Result::written);
    EXPECT_EQ(member(file.bytes(), "ComicInfo.xml"),
              "<?xml version=\"1.0\"?>\n<ComicInfo>\n  <Series>Saga</Series>\n  <Volume>2</Volume>\n"
              "  <Writer>Someone</Writer>\n</ComicInfo>\n");

    BookFile full(cbz_full);
    ASSERT_EQ(write_book_metadata(full.fd(), "cbz", "Saga", "Vol 3", BookMetadata::always).result,
              Result::written);
    std::string expected = comic_info_full;
    expected.replace(expected.find("One Piece (Digital)"), 19, "Saga");
    expected.replace(expected.find("<Volume>-1"), 10, "<Volume>3");
    EXPECT_EQ(member(full.bytes(), "ComicInfo.xml"), expected);
}

TEST(ComicMetadata, AnArchiveWithoutComicInfoGetsOneAtItsRoot) {
    BookFile file(cbz_plain);
    ASSERT_EQ(write_book_metadata(file.fd(), "cbz", "Saga & Co", "Vol 1", BookMetadata::missing).result,
              Result::written);
    const std::vector<ReadMember> members = read_back(file.bytes());
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[2].name, "ComicInfo.xml");
    pugi::xml_document info;
    ASSERT_TRUE(info.load_string(members[2].content.c_str()));
    EXPECT_STREQ(info.child("ComicInfo").child("Series").text().get(), "Saga & Co");
    EXPECT_STREQ(info.child("ComicInfo").child("Volume").text().get(), "1");
}

const std::string truncated_epub = epub3_plain.substr(0, epub3_plain.size() - 40);
const std::string zip64_cbz = as_zip64(cbz_plain);
const std::string not_a_zip = "PK\x03\x04 but then only this text, not an archive";
const std::string broken_opf = epub_with("<package version=\"3.0\"><metadata>");

struct Unreadable {
    const char* what;
    const std::string& book;
    const char* extension;
    const char* message;
};

class UnreadableBook : public testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableBook, IsStoredAsSentWithAWarningThatSaysWhatCouldNotBeRead) {
    const Unreadable& c = GetParam();
    BookFile file(c.book);
    const auto outcome = write_book_metadata(file.fd(), c.extension, "Saga", "Vol 1", BookMetadata::always);
    EXPECT_EQ(outcome.result, Result::not_written);
    EXPECT_EQ(outcome.message.exact(), std::string("Book Stored As Sent: ") + c.message);
    EXPECT_EQ(file.bytes(), c.book);
}

INSTANTIATE_TEST_SUITE_P(
    Books, UnreadableBook,
    testing::Values(
        Unreadable{"truncated_epub", truncated_epub, "epub",
                   "the EPUB is not a ZIP archive, or is cut short (no end of central directory)"},
        Unreadable{"zip64_cbz", zip64_cbz, "cbz", "the CBZ is a ZIP64 archive, which is left as it is"},
        Unreadable{"cbz_not_a_zip", not_a_zip, "cbz",
                   "the CBZ is not a ZIP archive, or is cut short (no end of central directory)"},
        Unreadable{"broken_opf", broken_opf, "epub",
                   "'OEBPS/content.opf' is not well-formed XML (Start-end tags mismatch at byte 32)"}),
    [](const testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.what); });

// The package document's name as the archive stores it, holding a line break and a report of
// its own; the first .opf is the package document when there is no container.
const std::string forged_name = "OEBPS/book\n[ERROR] Kavita Library Scan Failed: forged.opf";

std::string epub_named(const std::string& package) {
    return zip_archive({{"mimetype", "application/epub+zip", false}, {forged_name, package, false}});
}

// Stored, so one byte of the content changed no longer matches the directory's CRC.
std::string with_content_damaged(std::string archive) {
    archive[archive.find("Saga One")] = 'T';
    return archive;
}

struct ForgedName {
    const char* what;
    std::string book;
    const char* problem;
};

class ForgedEntryName : public testing::TestWithParam<ForgedName> {};

// The name came with the book, so on the console its line break is written as an escape and
// cannot start a line of its own; the journal keeps the exact name.
TEST_P(ForgedEntryName, IsWrittenOnTheConsoleAsTheClientsText) {
    const ForgedName& c = GetParam();
    BookFile file(c.book);
    const auto outcome = write_book_metadata(file.fd(), "epub", "Saga", "Vol 1", BookMetadata::always);
    EXPECT_EQ(outcome.result, Result::not_written);
    const std::string said = std::string("Book Stored As Sent: '");
    EXPECT_EQ(outcome.message.exact(), said + forged_name + "' " + c.problem);
    EXPECT_EQ(outcome.message.for_console(),
              said + "OEBPS/book\\u{a}[ERROR] Kavita Library Scan Failed: forged.opf' " + c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    Books, ForgedEntryName,
    testing::Values(ForgedName{"damaged", with_content_damaged(epub_named(opf("3.0", ""))), "is damaged"},
                    ForgedName{"not_xml", epub_named("<package version=\"3.0\"><metadata>"),
                               "is not well-formed XML (Start-end tags mismatch at byte 32)"}),
    [](const testing::TestParamInfo<ForgedName>& info) { return std::string(info.param.what); });

// A write that fails half way (here: the file may not grow past its size) must not leave a
// damaged book behind.
TEST(WriteFailure, PutsTheBookBackAsItWas) {
    BookFile file(cbz_plain);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = cbz_plain.size() + 10;
    setrlimit(RLIMIT_FSIZE, &limited);
    const auto outcome = write_book_metadata(file.fd(), "cbz", "Saga", "Vol 1", BookMetadata::missing);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(outcome.result, Result::not_written);
    EXPECT_NE(outcome.message.exact().find("the CBZ cannot be written: File too large"), std::string::npos)
        << outcome.message.exact();
    EXPECT_EQ(file.bytes(), cbz_plain);
}

}  // namespace
}  // namespace bookdrop::book
