// Series and index in an EPUB's package document: as Kavita and as the upload page read them,
// and rewritten so that both read the uploader's names.
#pragma once

#include <optional>
#include <string>

#include "book/raw_xml.hpp"

namespace bookdrop::book {

struct SeriesClaim {
    std::string series;
    // As written in the book ("01", "1.0"), not yet a plain number.
    std::string index;
};

// Kavita goes through the metadata in order and keeps the last of each: calibre:series or
// belongs-to-collection for the series, calibre:series_index or group-position for the index.
// It takes both or neither.
SeriesClaim kavita_opf_series(const pugi::xml_node& package);

// The upload page and scripts/upload: a collection typed "series" (else the first collection)
// with its group-position, else calibre's series and index.
SeriesClaim page_opf_series(const pugi::xml_node& package);

// Sets calibre:series and calibre:series_index and, in EPUB 3, a belongs-to-collection of type
// series with its group-position, after everything else in the metadata, so that both readings
// above give series and number. Earlier claims to a series are removed; collections of other
// types stay. The reason when the document has no package with metadata.
std::optional<std::string> write_opf_series(RawXml& opf, const std::string& series,
                                            const std::string& number);

}  // namespace bookdrop::book
