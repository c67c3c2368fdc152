#include "book/zip_fixture.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace bookdrop::book::test {
namespace {

void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8 & 0xff);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

}  // namespace

std::string zip_archive(const std::vector<Member>& members) {
    char path[] = "/tmp/bookdrop-zip-fixture-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    int error = 0;
    zip_t* archive = zip_open(path, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const Member& member : members) {
        zip_source_t* source = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
        const zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error(zip_strerror(archive));
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 member.compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path);
    return bytes;
}

std::string as_zip64(const std::string& archive) {
    const std::size_t end = archive.size() - 22;
    if (get32(archive, end) != 0x06054b50) throw std::runtime_error("archive has a comment");
    const std::uint32_t count = static_cast<unsigned char>(archive[end + 10]) |
                                static_cast<unsigned char>(archive[end + 11]) << 8;
    const std::uint32_t length = get32(archive, end + 12);
    const std::uint32_t start = get32(archive, end + 16);
    std::string out = archive.substr(0, end);
    const std::uint64_t zip64_end = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, length);
    put64(out, start);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, zip64_end);
    put32(out, 1);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0xffff);
    put16(out, 0xffff);
    put32(out, 0xffffffff);
    put32(out, 0xffffffff);
    put16(out, 0);
    return out;
}

std::vector<ReadMember> read_back(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        const std::string why = zip_error_strerror(&error);
        zip_source_free(source);
        throw std::runtime_error("libzip refuses the archive: " + why);
    }
    std::vector<ReadMember> members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!file) throw std::runtime_error(zip_strerror(archive));
        std::string content(stat.size, '\0');
        const zip_int64_t n = zip_fread(file, content.data(), content.size());
        zip_fclose(file);
        if (n != static_cast<zip_int64_t>(content.size())) throw std::runtime_error("short member");
        members.push_back({stat.name, std::move(content), stat.comp_method});
    }
    zip_close(archive);
    return members;
}

BookFile::BookFile(const std::string& bytes) : fd_(::memfd_create("book", MFD_CLOEXEC)) {
    if (fd_ < 0 || ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot make the book file");
    }
}

BookFile::~BookFile() { ::close(fd_); }

std::string BookFile::bytes() const {
    struct stat status {};
    ::fstat(fd_, &status);
    std::string out(static_cast<std::size_t>(status.st_size), '\0');
    if (::pread(fd_, out.data(), out.size(), 0) != status.st_size) throw std::runtime_error("short read");
    return out;
}

}  // namespace bookdrop::book::test
