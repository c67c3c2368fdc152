// Series and Volume in a comic archive's ComicInfo.xml, which Kavita prefers to folder and file
// names.
#pragma once

#include <optional>
#include <string>

#include "book/raw_xml.hpp"

namespace bookdrop::book {

struct ComicNames {
    std::string series;
    // Volume as written ("-1" where unknown, by ComicInfo's own convention).
    std::string volume;
};

ComicNames read_comic_info(const pugi::xml_node& comic_info);

// A fresh ComicInfo.xml with just these two.
std::string new_comic_info(const std::string& series, const std::string& number);

// Sets what is asked (Series, Volume or both) and keeps every other element as it was; a missing
// element is put where ComicInfo's schema orders it. The reason when the root is not ComicInfo.
std::optional<std::string> write_comic_info(RawXml& comic_info, const std::string* series,
                                            const std::string* number);

}  // namespace bookdrop::book
