// Puts one new entry into an archive in place: its data goes where the central directory was,
// followed by a new directory in which it replaces an entry of the old one (or is added). The
// entries' data before it is neither read nor moved, so the cost does not depend on the size of
// the book; the replaced entry's old data stays behind unreferenced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "book/zip_directory.hpp"

namespace bookdrop::book {

struct AppendFailure {
    std::string description;
    // The file could not even be put back as it was: it is no longer the book that was sent.
    bool damaged = false;
};

// fd open for reading and writing, directory read from it. replaced: the entry whose place the
// new one takes, or nothing to add it at the end. On failure the file is put back byte for
// byte as it was, unless the failure says it is damaged.
std::optional<AppendFailure> append_zip_entry(int fd, const ZipDirectory& directory,
                                              const ZipEntry* replaced, std::string_view name,
                                              std::string_view content);

}  // namespace bookdrop::book
