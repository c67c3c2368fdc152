#include "resumable/part_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "upload/digest_check.hpp"
#include "upload/digest_fields.hpp"
#include "http/headers.hpp"

namespace bookdrop {

std::optional<std::string> part_digest_mismatch(const UploadRecord& record) {
    if (record.digest_fields.empty()) return std::nullopt;
    // Each line alone: joined into one dictionary, two values of one algorithm would be one.
    std::vector<ExpectedDigest> expected;
    for (const auto& [name, value] : record.digest_fields) {
        http::Headers headers;
        headers.add(name, value);
        // The fields were read when a request gave them; a record edited since is not believed.
        auto fields = read_digest_fields(headers);
        if (!fields) return "the stored digest fields are unreadable: " + fields.error();
        for (auto& digest : fields->expected) expected.push_back(std::move(digest));
    }
    DigestCheck check(std::move(expected));
    const int fd = ::open(record.part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("the part cannot be read: ") + std::strerror(errno);
    // On the heap for the length of the call: a thread-local array would be part of the static
    // TLS block that every new thread zero-fills, so every thread of the process (event loop,
    // pool, resolver) would hold a quarter of a MiB for a check that few of them ever run.
    constexpr std::size_t buffer_size = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), buffer_size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::string("the part cannot be read: ") + std::strerror(error);
        }
        if (n == 0) break;
        check.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return check.mismatch();
}

}  // namespace bookdrop
