#include "resumable/upload_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace bookdrop {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 128 bits in six-bit digits.
constexpr std::size_t id_length = 22;

}  // namespace

boost::system::result<std::string> new_upload_id() {
    std::array<unsigned char, 16> bits;
    std::size_t filled = 0;
    while (filled < bits.size()) {
        const ssize_t n = ::getrandom(bits.data() + filled, bits.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return boost::system::error_code(errno, boost::system::system_category());
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string id;
    id.reserve(id_length);
    unsigned buffer = 0;
    int held = 0;
    for (const unsigned char byte : bits) {
        buffer = (buffer << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            id += alphabet[(buffer >> held) & 0x3f];
        }
    }
    id += alphabet[(buffer << (6 - held)) & 0x3f];
    return id;
}

bool is_upload_id(std::string_view text) {
    if (text.size() != id_length) return false;
    for (const char c : text) {
        if (alphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace bookdrop
