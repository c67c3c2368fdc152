#include "property.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace bookdrop::fuzz {
namespace {

// Taken before libFuzzer runs: with -close_fd_mask it points standard error at /dev/null (the
// code under test logs every request there), and this copy still reaches the person.
const int report_fd = ::dup(STDERR_FILENO);

// The detail may hold any bytes the fuzzer made up; shown escaped and cut short.
std::string printable(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes.substr(0, 512)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    if (bytes.size() > 512) out += "...";
    return out;
}

}  // namespace

void property_failed(std::string_view what, std::string_view detail) {
    std::string message = "property failed: " + std::string(what);
    if (!detail.empty()) message += "\n  " + printable(detail);
    message += "\n";
    const int fd = report_fd >= 0 ? report_fd : STDERR_FILENO;
    (void)!::write(fd, message.data(), message.size());
    std::abort();
}

}  // namespace bookdrop::fuzz
