// An 8192-byte write buffer in front of a file descriptor. Small writes are gathered; a write at
// least as large as the buffer goes straight to the file once the buffered bytes are out.
#pragma once

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

namespace bookdrop {

class BufferedWriter {
public:
    static constexpr std::size_t capacity = 8192;

    // The descriptor stays owned by the caller.
    explicit BufferedWriter(int fd) : fd_(fd) {}

    boost::system::error_code write(std::string_view bytes);
    boost::system::error_code flush();

    // Whether bytes are held that have not reached the file.
    bool pending() const { return used_ > 0; }

private:
    int fd_;
    std::size_t used_ = 0;
    std::array<char, capacity> buffer_;
};

}  // namespace bookdrop
