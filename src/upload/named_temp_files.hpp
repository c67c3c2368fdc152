// The named temporary files of uploads in progress, kept only where the file system cannot give an
// upload an unnamed file. A termination signal removes them before the process ends, so a stopped
// service leaves nothing half-written in the library.
#pragma once

#include <sys/types.h>

#include <string>

namespace bookdrop::named_temp_files {

// open(2) with O_CREAT, recorded under the same lock that remove_all takes, so a file is either
// created and recorded before the removal or never created. Fails with ECANCELED once removal has
// begun.
int open_recorded(const std::string& path, int flags, mode_t mode);

// The file is gone or has become the target.
void forget(const std::string& path);

// Removes every recorded file and refuses further ones. Called once the process is ending.
void remove_all();

}  // namespace bookdrop::named_temp_files
