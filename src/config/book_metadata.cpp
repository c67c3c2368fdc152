#include "config/book_metadata.hpp"

#include <string>

#include "config/setting.hpp"
#include "config/startup_error.hpp"

namespace bookdrop {

BookMetadata book_metadata_from_setting() {
    const SettingResult value = lookup_setting("BOOK_METADATA");
    if (!value) {
        if (value.error().unset()) return BookMetadata::off;
        throw StartupError("BOOK_METADATA: " + value.error().reason);
    }
    if (value->empty() || *value == "off") return BookMetadata::off;
    if (*value == "missing") return BookMetadata::missing;
    if (*value == "always") return BookMetadata::always;
    throw StartupError("BOOK_METADATA must be off, missing or always, not '" + *value + "'");
}

}  // namespace bookdrop
