/*
 * Brings a stored EPUB or CBZ into line with the series and volume given for it.
 * write_book_metadata reads the zip directory and picks the path for the format; each path finds
 * its metadata entry, parses it, compares it with what was asked, edits the tree and hands the
 * saved text to appended. Only there is anything written to the file, so every return before it
 * leaves the book as it was. Helpers that look up or parse an entry return a ready outcome on
 * failure, which callers pass on.
 */
#include "book/write_book_metadata.hpp"

#include <boost/system/result.hpp>
#include <optional>

#include "book/ascii_folded.hpp"
#include "book/comic_info.hpp"
#include "book/opf_series.hpp"
#include "book/raw_xml.hpp"
#include "book/volume_number.hpp"
#include "book/zip_append.hpp"
#include "book/zip_directory.hpp"

namespace bookdrop::book {
namespace {

using Result = BookMetadataOutcome::Result;

// Package documents and ComicInfo.xml are a few kilobytes; the upload page reads no more either.
constexpr std::size_t entry_limit = 4 * 1024 * 1024;

BookMetadataOutcome not_written(const LogText& why) {
    return {Result::not_written, "Book Stored As Sent: " + why};
}

// What is wrong with one entry, named as the book names it.
BookMetadataOutcome not_written(const std::string& entry_name, const std::string& problem) {
    return not_written(LogText("'") + from_request(entry_name) + "' " + problem);
}

BookMetadataOutcome already(const std::string& series, const std::string& volume) {
    return {Result::unchanged, LogText("The Book Already Names Series '") + from_request(series) +
                                   "', Volume '" + from_request(volume) + "'"};
}

BookMetadataOutcome no_number(const std::string& volume) {
    return not_written(LogText("volume '") + from_request(volume) +
                       "' has no number to write as the book's index");
}

// Exact and case-sensitive; the first of several entries with the name wins. The pointer is into
// directory.entries and holds only while that stays unchanged.
const ZipEntry* entry_named(const ZipDirectory& directory, std::string_view name) {
    for (const ZipEntry& entry : directory.entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// The entry read whole and parsed, or the outcome that tells why it could not be.
boost::system::result<RawXml, BookMetadataOutcome> entry_xml(int fd, const ZipDirectory& directory,
                                                             const ZipEntry& entry) {
    auto bytes = read_zip_entry(fd, directory, entry, entry_limit);
    if (!bytes) return not_written(entry.name, bytes.error().description);
    std::string problem;
    auto xml = RawXml::parse(*bytes, problem);
    if (!xml) return not_written(entry.name, problem);
    // RawXml holds a pugixml document, which cannot be copied, so it is moved out.
    return std::move(*xml);
}

// The package document the container points to, else the first .opf, as the upload page finds it.
boost::system::result<const ZipEntry*, BookMetadataOutcome> package_entry(
    int fd, const ZipDirectory& directory) {
    if (const ZipEntry* container = entry_named(directory, "META-INF/container.xml")) {
        auto xml = entry_xml(fd, directory, *container);
        // A container that is there but cannot be read or parsed ends the search; a missing one,
        // or one whose path names no entry, falls through to the scan for .opf.
        if (!xml) return xml.error();
        const pugi::xml_node rootfile = xml->root().find_node(
            [](const pugi::xml_node& node) { return local_name(node) == "rootfile"; });
        // The attribute is held raw, so "a&amp;b.opf" must become "a&b.opf" before it is compared
        // with entry names.
        if (const ZipEntry* found =
                entry_named(directory, xml_text(rootfile.attribute("full-path").value()))) {
            return found;
        }
    }
    for (const ZipEntry& entry : directory.entries) {
        if (ends_with_folded(entry.name, ".opf")) return &entry;
    }
    return not_written("the EPUB has no package document (.opf)");
}

// number must be plain already: "03" in the book becomes "3" and equals "3". Text that is not a
// number matches nothing.
bool same_number(const std::string& written, const std::string& number) {
    const auto plain = plain_number(written);
    return plain && *plain == number;
}

// A null pointer leaves that part out; "Saga" and "3" give "Series 'Saga', Volume 3 written into
// the book". The number has been through plain_number and holds only digits and a point, so it is
// not marked with from_request.
LogText written_message(const std::string* series, const std::string* number) {
    LogText names("");
    if (series) names = LogText("Series '") + from_request(*series) + "'";
    if (series && number) names += ", ";
    if (number) names += "Volume " + *number;
    return names + " written into the book";
}

// A null replaced adds a new entry. A failure that damaged the file is kept apart from one that
// left the book as sent.
BookMetadataOutcome appended(int fd, const ZipDirectory& directory, const ZipEntry* replaced,
                             std::string_view name, const std::string& content,
                             std::string_view kind, LogText message) {
    if (auto failed = append_zip_entry(fd, directory, replaced, name, content)) {
        const std::string why = "the " + std::string(kind) + " " + failed->description;
        if (failed->damaged) {
            return {Result::damaged, LogText("Book Metadata Write Failed: " + why)};
        }
        return not_written(why);
    }
    return {Result::written, std::move(message)};
}

BookMetadataOutcome write_epub(int fd, const ZipDirectory& directory, const std::string& series,
                               const std::string& volume, BookMetadata mode) {
    const auto found = package_entry(fd, directory);
    if (!found) return found.error();
    const ZipEntry* entry = *found;
    auto opf = entry_xml(fd, directory, *entry);
    if (!opf) return opf.error();

    const SeriesClaim kavita = kavita_opf_series(opf->root());
    // kavita_opf_series gives both names or neither, so an EPUB with a series but no index counts
    // as missing them. Tested before the volume, because a book that keeps its own names needs no
    // number.
    if (mode == BookMetadata::missing && !kavita.series.empty()) {
        return already(kavita.series, kavita.index);
    }
    const auto number = volume_number(volume);
    if (!number) return no_number(volume);
    const SeriesClaim page = page_opf_series(opf->root());
    // Both readings must match, as they can differ: with an index and calibre:series "A" and then
    // "B", Kavita reads "B" and the page "A".
    if (kavita.series == series && same_number(kavita.index, *number) && page.series == series &&
        same_number(page.index, *number)) {
        return already(kavita.series, kavita.index);
    }
    if (auto failed = write_opf_series(*opf, series, *number)) {
        return not_written(entry->name, *failed);
    }
    // The entry keeps its name, so the container's path still leads to it.
    return appended(fd, directory, entry, entry->name, opf->saved(), "EPUB",
                    written_message(&series, &*number));
}

// The root's ComicInfo.xml first, else one in a folder, as the upload page finds it.
const ZipEntry* comic_info_entry(const ZipDirectory& directory) {
    for (const ZipEntry& entry : directory.entries) {
        if (equals_folded(entry.name, "comicinfo.xml")) return &entry;
    }
    for (const ZipEntry& entry : directory.entries) {
        if (ends_with_folded(entry.name, "/comicinfo.xml")) return &entry;
    }
    return nullptr;
}

BookMetadataOutcome write_cbz(int fd, const ZipDirectory& directory, const std::string& series,
                              const std::string& volume, BookMetadata mode) {
    // A missing number is not refused yet: in missing mode a comic that already has both names
    // needs none.
    const auto number = volume_number(volume);
    const ZipEntry* entry = comic_info_entry(directory);
    if (!entry) {
        if (!number) return no_number(volume);
        return appended(fd, directory, nullptr, "ComicInfo.xml", new_comic_info(series, *number),
                        "CBZ", written_message(&series, &*number));
    }
    auto info = entry_xml(fd, directory, *entry);
    if (!info) return info.error();

    const ComicNames names = read_comic_info(info->root());
    const bool write_series =
        mode == BookMetadata::missing ? names.series.empty() : names.series != series;
    // In missing mode "-1" fails plain_number and so counts as absent. In other modes a volume
    // without a number counts as a difference, so that no_number is reached below and not already.
    const bool write_volume = mode == BookMetadata::missing
                                  ? !plain_number(names.volume)
                                  : !number || !same_number(names.volume, *number);
    if (!write_series && !write_volume) return already(names.series, names.volume);
    // This also stops a write of the series alone.
    if (!number) return no_number(volume);
    // Null means the element is left as it is: in missing mode, a comic with a series and volume
    // "-1" gets only its Volume set.
    const std::string* new_series = write_series ? &series : nullptr;
    const std::string* new_number = write_volume ? &*number : nullptr;
    if (auto failed = write_comic_info(*info, new_series, new_number)) {
        return not_written(entry->name, *failed);
    }
    return appended(fd, directory, entry, entry->name, info->saved(), "CBZ",
                    written_message(new_series, new_number));
}

}  // namespace

BookMetadataOutcome write_book_metadata(int fd, std::string_view extension,
                                        const std::string& series, const std::string& volume,
                                        BookMetadata mode) {
    // The comparison is exact, so the extension has to come in lower case and without a dot.
    if (mode == BookMetadata::off || (extension != "epub" && extension != "cbz")) {
        return {Result::unchanged, ""};
    }
    const std::string kind = extension == "epub" ? "EPUB" : "CBZ";
    auto directory = read_zip_directory(fd);
    if (!directory) {
        if (directory.error().zip64) {
            return not_written("the " + kind + " is a ZIP64 archive, which is left as it is");
        }
        return not_written("the " + kind + " " + directory.error().description);
    }
    if (extension == "epub") return write_epub(fd, *directory, series, volume, mode);
    return write_cbz(fd, *directory, series, volume, mode);
}

}  // namespace bookdrop::book
