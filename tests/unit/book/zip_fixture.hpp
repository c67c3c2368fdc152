// Books for the tests, made and read back by libzip, which shares no code with the reader under
// test: archives written as other tools write them, and a second opinion on what was appended.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bookdrop::book::test {

struct Member {
    std::string name;
    std::string content;
    bool compressed = true;
};

// The bytes of a ZIP archive holding the members in this order.
std::string zip_archive(const std::vector<Member>& members);

// The same archive with its end record in ZIP64 form, as tools write it for large books.
std::string as_zip64(const std::string& archive);

// Every member as libzip reads it after a consistency check of local headers against the
// directory; the method of each as well. Throws when libzip refuses the archive.
struct ReadMember {
    std::string name;
    std::string content;
    std::uint16_t method;
};
std::vector<ReadMember> read_back(const std::string& archive);

// An anonymous file holding bytes, open for reading and writing; closed by the destructor.
class BookFile {
public:
    explicit BookFile(const std::string& bytes);
    BookFile(const BookFile&) = delete;
    BookFile& operator=(const BookFile&) = delete;
    ~BookFile();
    int fd() const { return fd_; }
    std::string bytes() const;

private:
    int fd_;
};

}  // namespace bookdrop::book::test
