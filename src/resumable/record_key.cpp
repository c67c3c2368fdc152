/*
 * Gives every process that uses a folder the same random key, creating it on first use. The key is
 * read if present; otherwise a new one is offered and the file is read again, so whichever offer
 * came first wins for all. Failures are thrown as system errors built from errno.
 */
#include "resumable/record_key.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace bookdrop {
namespace {

constexpr const char* key_name = "token.key";

// Uses errno as it stands, so a failure that no system call reported must set it beforehand.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes on every way out, including the exceptions thrown by fail.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The key at path, or nothing when there is no such file.
std::optional<RecordKey> read_key(const std::string& path) {
    // A symbolic link at the path makes the open fail instead of being followed.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) {
        // Only a missing file counts as no key. Any other error throws, so an unreadable key does
        // not lead to an attempt at a new one.
        if (errno == ENOENT) return std::nullopt;
        fail("cannot open " + path);
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) fail("cannot read " + path);
    RecordKey key{};
    // The size must match exactly: a shorter or longer file is refused, not padded or cut.
    if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(key.size())) {
        errno = EINVAL;
        fail(path + " is not a key of " + std::to_string(key.size()) + " bytes");
    }
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(file.fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file ended early although its size was right a moment ago; read sets no errno
            // for that.
            if (n == 0) errno = EIO;
            fail("cannot read " + path);
        }
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// A new key, written and synced under a name of its own, then linked to path unless a key is
// there already: link never replaces, so a reader sees no key or a whole one, never a key being
// written.
void offer_key(const std::string& folder, const std::string& path) {
    RecordKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        errno = EIO;
        fail("no random bytes for a key");
    }
    std::array<unsigned char, 8> suffix{};
    if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
        errno = EIO;
        fail("no random bytes for a name");
    }
    std::string staged = folder + "/" + key_name + ".";
    // Each byte becomes two hex digits, 0xa3 giving "a3", so the 8 bytes add 16 characters.
    for (const unsigned char byte : suffix) {
        staged += "0123456789abcdef"[byte >> 4];
        staged += "0123456789abcdef"[byte & 0xf];
    }
    Descriptor file{::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0) fail("cannot create " + staged);
    const bool written = ::write(file.fd, key.data(), key.size()) ==
                             static_cast<ssize_t>(key.size()) &&
                         ::fsync(file.fd) == 0;
    // Both errors are kept because the unlink that follows may change errno. The staged name goes
    // in either case; after a successful link the key lives on under path.
    const int write_error = errno;
    const bool linked = written && ::link(staged.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(staged.c_str());
    if (!written) {
        errno = write_error;
        fail("cannot write " + staged);
    }
    // EEXIST means another process linked its key first. That is no failure: ours is dropped and
    // the caller reads theirs.
    if (!linked && link_error != EEXIST) {
        errno = link_error;
        fail("cannot create " + path);
    }
    Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) ::fsync(directory.fd);
}

}  // namespace

RecordKey library_record_key(const std::string& folder) {
    // Creates one level only, so the parent of folder must exist.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create " + folder);
    const std::string path = folder + "/" + key_name;
    if (auto key = read_key(path)) return *key;
    offer_key(folder, path);
    // Read back rather than taken from offer_key: of two processes starting together, one loses
    // the link and must use the other's key.
    if (auto key = read_key(path)) return *key;
    errno = ENOENT;
    fail("cannot find " + path);
}

}  // namespace bookdrop
