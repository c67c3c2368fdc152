#include "book/zip_directory.hpp"

#include <zlib.h>

#include <algorithm>

#include "book/file_bytes.hpp"
#include "book/zip_format.hpp"
#include "runtime/file_io.hpp"

namespace bookdrop::book {
namespace {

using namespace zip_format;

constexpr std::size_t max_comment = 0xffff;
// A book's directory is a few kilobytes; this only stops a damaged size from allocating much.
constexpr std::size_t max_directory = 16 * 1024 * 1024;

ZipProblem damaged(std::string what) { return ZipProblem{std::move(what), false}; }

// The end record is the last thing in the file, followed only by its own comment.
std::size_t end_record_at(std::string_view tail) {
    if (tail.size() < end_record_size) return std::string_view::npos;
    for (std::size_t at = tail.size() - end_record_size + 1; at-- > 0;) {
        if (u32(tail, at) != end_record) continue;
        if (at + end_record_size + u16(tail, at + 20) == tail.size()) return at;
    }
    return std::string_view::npos;
}

std::string inflated(std::string_view data, std::size_t limit, bool& too_large) {
    z_stream stream{};
    std::string out;
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    char buffer[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (out.size() > limit) {
            too_large = true;
            break;
        }
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    inflateEnd(&stream);
    return out;
}

}  // namespace

boost::system::result<ZipDirectory, ZipProblem> read_zip_directory(int fd) {
    std::uint64_t size = 0;
    if (auto ec = file_size(fd, size)) return damaged("cannot be read: " + ec.message());
    const std::size_t tail_length =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, end_record_size + max_comment));
    std::string tail;
    if (auto ec = read_at(fd, size - tail_length, tail_length, tail)) {
        return damaged("cannot be read: " + ec.message());
    }
    const std::size_t at = end_record_at(tail);
    if (at == std::string_view::npos) {
        return damaged("is not a ZIP archive, or is cut short (no end of central directory)");
    }
    const std::uint64_t end_offset = size - tail_length + at;
    const std::string_view end(std::string_view(tail).substr(at));
    const std::uint16_t count = u16(end, 10);
    const std::uint32_t length = u32(end, 12);
    const std::uint32_t start = u32(end, 16);
    if ((at >= zip64_end_locator_size &&
         u32(tail, at - zip64_end_locator_size) == zip64_end_locator) ||
        count == 0xffff || length == 0xffffffff || start == 0xffffffff) {
        return ZipProblem{"is a ZIP64 archive", true};
    }
    if (u16(end, 4) != 0 || u16(end, 6) != 0 || u16(end, 8) != count) {
        return damaged("is split over several files");
    }
    // The directory must end where the end record begins: an archive with other bytes in between
    // (or before its first entry) is not one this reader can add to safely.
    if (length > max_directory || start + std::uint64_t{length} != end_offset) {
        return damaged("has its central directory where the end record does not say");
    }

    ZipDirectory directory;
    directory.offset = start;
    directory.comment = std::string(end.substr(end_record_size));
    if (auto ec = read_at(fd, start, static_cast<std::size_t>(size - start), directory.tail)) {
        return damaged("cannot be read: " + ec.message());
    }
    const std::string_view records = std::string_view(directory.tail).substr(0, length);
    std::size_t pos = 0;
    for (unsigned n = 0; n < count; ++n) {
        if (pos + central_header_size > records.size() || u32(records, pos) != central_header) {
            return damaged("has a damaged central directory");
        }
        const std::size_t record_size = central_header_size + u16(records, pos + 28) +
                                        u16(records, pos + 30) + u16(records, pos + 32);
        if (pos + record_size > records.size()) return damaged("has a damaged central directory");
        ZipEntry entry;
        entry.flags = u16(records, pos + 8);
        entry.method = u16(records, pos + 10);
        entry.crc = u32(records, pos + 16);
        entry.compressed_size = u32(records, pos + 20);
        entry.size = u32(records, pos + 24);
        entry.local_offset = u32(records, pos + 42);
        entry.name = std::string(records.substr(pos + central_header_size, u16(records, pos + 28)));
        entry.record_offset = pos;
        entry.record_size = record_size;
        if (entry.compressed_size == 0xffffffff || entry.size == 0xffffffff ||
            entry.local_offset == 0xffffffff) {
            return ZipProblem{"is a ZIP64 archive", true};
        }
        directory.entries.push_back(std::move(entry));
        pos += record_size;
    }
    if (pos != records.size()) return damaged("has a damaged central directory");
    return directory;
}

boost::system::result<std::string, ZipProblem> read_zip_entry(int fd, const ZipDirectory& directory,
                                                              const ZipEntry& entry,
                                                              std::size_t limit) {
    if (entry.flags & flag_encrypted) return damaged("is encrypted");
    std::string header;
    if (entry.local_offset + std::uint64_t{local_header_size} > directory.offset ||
        read_at(fd, entry.local_offset, local_header_size, header) ||
        u32(header, 0) != local_header) {
        return damaged("has no local header");
    }
    // The local header's name and extra field need not be as long as the directory's.
    const std::uint64_t data_start =
        entry.local_offset + std::uint64_t{local_header_size} + u16(header, 26) + u16(header, 28);
    if (data_start + entry.compressed_size > directory.offset) {
        return damaged("is cut short");
    }
    if (entry.method == stored ? entry.compressed_size > limit : entry.size > limit) {
        return damaged("is larger than " + std::to_string(limit) + " bytes");
    }
    std::string data;
    if (auto ec = read_at(fd, data_start, entry.compressed_size, data)) {
        return damaged("cannot be read: " + ec.message());
    }
    std::string content;
    if (entry.method == stored) {
        content = std::move(data);
    } else if (entry.method == deflated) {
        bool too_large = false;
        content = inflated(data, limit, too_large);
        if (too_large) return damaged("is larger than " + std::to_string(limit) + " bytes");
    } else {
        return damaged("uses compression method " + std::to_string(entry.method) +
                       ", which is not read");
    }
    if (content.size() != entry.size || crc_of(content) != entry.crc) {
        return damaged("is damaged");
    }
    return {boost::system::in_place_value, std::move(content)};
}

}  // namespace bookdrop::book
