// The library's key for what a record keeps of the upload token: 32 random bytes in the records'
// folder, readable by the service alone. Every instance sharing the library reads the same key,
// and a record copied off the disk lets nobody test guesses at the token without it as well.
#pragma once

#include <array>
#include <string>

namespace bookdrop {

using RecordKey = std::array<unsigned char, 32>;

// Blocking. The key in folder (made first if need be, like the records' own), created the first
// time: it only ever appears whole, and when two instances make one at the same moment both end
// up with the one that was linked first. Throws std::system_error when it cannot be made or read,
// or is not a key (the wrong length, not a regular file).
RecordKey library_record_key(const std::string& folder);

}  // namespace bookdrop
