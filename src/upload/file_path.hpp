// The parameters of one upload: the directory of its publication kind, its series, its volume and
// the file extension its content type calls for.
#pragma once

#include <string>

#include "logging/log_text.hpp"

namespace bookdrop {

struct FilePath {
    // The directory configured for the format, not the format's name.
    std::string format;
    std::string series;
    std::string volume;
    // Without the dot: "epub", "cbz" or "pdf".
    std::string extension;
};

// Multi-line form for the console: one "name: \"value\"," line per field, values escaped.
std::string to_text(const FilePath& file_path);

// format/series/volume/volume.extension, composed as text: nothing is trimmed or normalised.
std::string target_path(const FilePath& file_path);

// The same path for a report, its series and volume marked as text that came with the request.
LogText target_path_for_log(const FilePath& file_path);

}  // namespace bookdrop
