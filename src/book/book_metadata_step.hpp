// The last step before a complete upload is put at its target: the names its path gives are
// written into the book as BOOK_METADATA asks. Made on the request's task, run on the file pool,
// reported on the task again through the request's own logging.
#pragma once

#include <optional>
#include <string>

#include "book/write_book_metadata.hpp"
#include "logging/logging.hpp"

namespace bookdrop::book {

class BookMetadataStep {
  public:
    // target: kind-directory/series/volume/volume.extension, as every upload is stored.
    BookMetadataStep(BookMetadata mode, const std::string& target);

    // fd: the complete file, open for reading and writing. False when the book was damaged and
    // must not be put in place.
    bool run(int fd);
    // What run did, at the level it calls for; nothing if it did not run or had nothing to say.
    void report(Logging& logging) const;

  private:
    BookMetadata mode_;
    std::string extension_;
    std::string series_;
    std::string volume_;
    std::optional<BookMetadataOutcome> outcome_;
};

}  // namespace bookdrop::book
