// An archive's central directory as read from an open file: where every entry is, without
// reading the entries themselves, and the bytes needed to put it back as it was.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bookdrop::book {

struct ZipEntry {
    // As stored: UTF-8 when flag bit 11 is set, else code page 437 (the names looked for are
    // ASCII).
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint32_t local_offset = 0;
    // This entry's record within ZipDirectory::tail.
    std::size_t record_offset = 0;
    std::size_t record_size = 0;
};

struct ZipDirectory {
    std::vector<ZipEntry> entries;
    // Where the central directory starts: everything before it is the entries' data, everything
    // from it to the end of the file (directory, end record, archive comment) is in tail.
    std::uint64_t offset = 0;
    std::string tail;
    std::string comment;

    std::string_view record(const ZipEntry& entry) const {
        return std::string_view(tail).substr(entry.record_offset, entry.record_size);
    }
};

// Why an archive is not read; zip64 tells an archive that is well-formed but too large for the
// 32-bit fields this reader handles apart from a damaged one.
struct ZipProblem {
    std::string description;
    bool zip64 = false;
};

// fd must be open for reading; only the end of the file is read.
boost::system::result<ZipDirectory, ZipProblem> read_zip_directory(int fd);

// The entry's uncompressed bytes, checked against its CRC, at most limit of them (a guard
// against a small entry that inflates hugely). The problem does not name the entry: the name
// came with the archive, so the caller logs it marked as a client's text.
boost::system::result<std::string, ZipProblem> read_zip_entry(int fd, const ZipDirectory& directory,
                                                              const ZipEntry& entry,
                                                              std::size_t limit);

}  // namespace bookdrop::book
