// Writes the uploader's series and volume into a stored book, so that Kavita, which takes an
// EPUB's names only from its metadata and prefers a comic's ComicInfo.xml to its path, files it
// where the uploader said. Runs on the file pool, on the complete file before it is put in place.
#pragma once

#include <string>
#include <string_view>

#include "config/book_metadata.hpp"
#include "logging/log_text.hpp"

namespace bookdrop::book {

struct BookMetadataOutcome {
    enum class Result {
        // Nothing to do: the setting is off, the book is a PDF, or it already says as much.
        unchanged,
        written,
        // Stored as sent, for the reason in the message.
        not_written,
        // A write failed and the book could not be put back as it was.
        damaged,
    };
    Result result = Result::unchanged;
    // Ready for the log: info for unchanged (empty where there is nothing to tell) and written,
    // a warning for not_written, an error for damaged. Names from the request or the book are
    // marked as text from outside.
    LogText message = "";
};

// fd: the whole book as sent, open for reading and writing. extension: "epub", "cbz" or "pdf".
// The file is changed only by appending one rewritten entry and a new central directory.
BookMetadataOutcome write_book_metadata(int fd, std::string_view extension,
                                        const std::string& series, const std::string& volume,
                                        BookMetadata mode);

}  // namespace bookdrop::book
