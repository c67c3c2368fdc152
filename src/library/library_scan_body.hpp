// The body of Kavita's scan-folder request, written as compact JSON with a fixed escaping rule so
// that the server receives exactly the same text for the same folder every time.
#pragma once

#include <string>

namespace bookdrop {

struct LibraryScanBody {
    std::string folderPath;
    std::string apiKey;
};

std::string write_library_scan_body(const LibraryScanBody& body);

}  // namespace bookdrop
