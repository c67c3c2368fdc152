#include "journal/executable_identifier.hpp"

#include <unistd.h>

#include "journal/lossy_utf8.hpp"

namespace bookdrop {

std::string executable_identifier() {
    // readlink does not say whether it truncated, so grow until the answer leaves room to spare.
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) return {};
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.rfind('/');
    return lossy_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace bookdrop
