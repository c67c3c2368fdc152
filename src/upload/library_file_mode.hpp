// The mode a stored book gets: 0666 less the process's umask, as any file the service creates
// would have. A file being written is 0600 until it is put in place, so nobody else can read a
// half-received book, or one that is never committed (a resumable part in the library's folder).
#pragma once

#include <sys/types.h>

namespace bookdrop {

inline constexpr mode_t file_in_progress_mode = 0600;

// Read once; the umask is left alone, since setting it to read it would race with files other
// threads create.
mode_t library_file_mode();

}  // namespace bookdrop
