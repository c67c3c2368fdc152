// The state every request handler receives: its logging facade, the directory of each
// publication format and whether books get their names written into them. Copied whole for every
// request, so requests share nothing.
#pragma once

#include <string>
#include <unordered_map>

#include "config/book_metadata.hpp"
#include "logging/logging.hpp"

namespace bookdrop {

struct App {
    Logging logging = Logging::create();
    // Format name ("Novel", "Manga", "Hentai") to directory path, composed as text, never normalised.
    std::unordered_map<std::string, std::string> directories;
    // Read once at start-up, like the directories.
    BookMetadata book_metadata = BookMetadata::off;

    // Reads ROOT_DIRECTORY and the three directory settings; throws StartupError when
    // ROOT_DIRECTORY is missing.
    void init_directories();
};

}  // namespace bookdrop
