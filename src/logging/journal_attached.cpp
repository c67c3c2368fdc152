#include "logging/journal_attached.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace bookdrop {

bool journal_attached() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    struct stat status {};
    if (::fstat(2, &status) != 0) return false;
    // Bytes that are not UTF-8 can never equal the decimal text, so no decoding is needed.
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) == stream;
}

}  // namespace bookdrop
