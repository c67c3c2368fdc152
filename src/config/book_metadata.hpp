// BOOK_METADATA: whether series and volume are written into an uploaded book, so that Kavita,
// which takes an EPUB's names only from its metadata, files it where the uploader said.
#pragma once

namespace bookdrop {

enum class BookMetadata {
    // The book is stored byte for byte as sent.
    off,
    // Written into a book that names no series and volume of its own.
    missing,
    // Written whenever they differ from what the book says.
    always,
};

// Unset or empty means off; any other value than off, missing or always throws StartupError, since
// a setting that was meant to change stored books must not be ignored silently.
BookMetadata book_metadata_from_setting();

}  // namespace bookdrop
