#include "runtime/random_bits.hpp"

#include <sys/random.h>

#include <cerrno>

namespace bookdrop {

boost::system::result<std::array<unsigned char, 16>> random_bits() {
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
    return bits;
}

}  // namespace bookdrop
