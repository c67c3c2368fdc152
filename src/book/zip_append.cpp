#include "book/zip_append.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

#include "book/zip_format.hpp"
#include "runtime/file_io.hpp"

namespace bookdrop::book {
namespace {

using namespace zip_format;

// Version 2.0 (deflate) made on Unix, for an entry added from scratch.
constexpr std::uint16_t made_by_unix = 3 << 8 | 20;
constexpr std::uint16_t version_needed = 20;
constexpr std::uint32_t regular_file_0644 = 0100644u << 16;

std::optional<std::string> deflate_raw(std::string_view content) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

// MS-DOS time and date of now, in local time as ZIP tools expect.
std::pair<std::uint16_t, std::uint16_t> dos_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int year = local.tm_year + 1900 < 1980 ? 1980 : local.tm_year + 1900;
    return {
        static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2),
        static_cast<std::uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday)};
}

bool ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

struct NewEntry {
    std::string_view name;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint32_t size;
    std::string data;
    std::uint16_t time;
    std::uint16_t date;
};

// The fields that local header and directory record share, from "version needed" to the
// name's length.
void put_shared_fields(std::string& out, const NewEntry& entry) {
    put16(out, version_needed);
    put16(out, entry.flags);
    put16(out, deflated);
    put16(out, entry.time);
    put16(out, entry.date);
    put32(out, entry.crc);
    put32(out, static_cast<std::uint32_t>(entry.data.size()));
    put32(out, entry.size);
    put16(out, static_cast<std::uint16_t>(entry.name.size()));
}

// Local header and data, then the directory with the new record in place of the replaced one,
// then the end record with the archive's comment.
std::string new_tail(const ZipDirectory& directory, const ZipEntry* replaced,
                     const NewEntry& entry) {
    std::string out;
    put32(out, local_header);
    put_shared_fields(out, entry);
    put16(out, 0);
    out += entry.name;
    out += entry.data;

    const auto local_offset = static_cast<std::uint32_t>(directory.offset);
    const std::size_t directory_start = out.size();
    auto put_record = [&](const ZipEntry* old) {
        const std::string_view old_record = old ? directory.record(*old) : std::string_view();
        put32(out, central_header);
        put16(out, old ? u16(old_record, 4) : made_by_unix);
        put_shared_fields(out, entry);
        put16(out, 0);  // extra field: the old one may describe sizes this entry no longer has
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, old ? u16(old_record, 36) : 0);
        put32(out, old ? u32(old_record, 38) : regular_file_0644);
        put32(out, local_offset);
        out += entry.name;
    };
    for (const ZipEntry& old : directory.entries) {
        if (&old == replaced) {
            put_record(&old);
        } else {
            out += directory.record(old);
        }
    }
    if (!replaced) put_record(nullptr);
    const std::size_t count = directory.entries.size() + (replaced ? 0 : 1);
    const std::size_t length = out.size() - directory_start;
    put32(out, end_record);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(count));
    put16(out, static_cast<std::uint16_t>(count));
    put32(out, static_cast<std::uint32_t>(length));
    put32(out, static_cast<std::uint32_t>(directory.offset + directory_start));
    put16(out, static_cast<std::uint16_t>(directory.comment.size()));
    out += directory.comment;
    return out;
}

std::optional<AppendFailure> put_back(int fd, const ZipDirectory& directory,
                                      std::error_code failed) {
    const std::string why = "cannot be written: " + failed.message();
    if (write_at(fd, directory.offset, directory.tail) ||
        ::ftruncate(fd, static_cast<off_t>(directory.offset + directory.tail.size())) != 0) {
        return AppendFailure{why + ", and the book could not be put back as it was", true};
    }
    return AppendFailure{why, false};
}

}  // namespace

std::optional<AppendFailure> append_zip_entry(int fd, const ZipDirectory& directory,
                                              const ZipEntry* replaced, std::string_view name,
                                              std::string_view content) {
    if (!replaced && directory.entries.size() >= 0xffff) {
        return AppendFailure{"has as many entries as an archive without ZIP64 can hold"};
    }
    auto data = deflate_raw(content);
    if (!data) return AppendFailure{"'" + std::string(name) + "' could not be compressed"};
    const auto [time, date] = dos_now();
    NewEntry entry{name,
                   static_cast<std::uint16_t>((replaced ? replaced->flags & flag_utf8 : 0) |
                                              (ascii(name) ? 0 : flag_utf8)),
                   crc_of(content),
                   static_cast<std::uint32_t>(content.size()),
                   std::move(*data),
                   time,
                   date};
    const std::string tail = new_tail(directory, replaced, entry);
    if (directory.offset + tail.size() > std::numeric_limits<std::uint32_t>::max()) {
        return AppendFailure{"would need ZIP64 once the entry is added"};
    }
    if (auto ec = write_at(fd, directory.offset, tail)) return put_back(fd, directory, ec);
    if (::ftruncate(fd, static_cast<off_t>(directory.offset + tail.size())) != 0) {
        return put_back(fd, directory, std::error_code(errno, std::system_category()));
    }
    return std::nullopt;
}

}  // namespace bookdrop::book
