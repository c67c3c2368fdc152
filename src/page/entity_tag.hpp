// If-None-Match against one strong entity tag, with the weak comparison RFC 9110 asks for.
#pragma once

#include <string_view>

namespace bookdrop::page {

// True when the field value is "*" or lists the tag (a W/ prefix on either side ignored).
bool none_match_hits(std::string_view if_none_match, std::string_view etag);

}  // namespace bookdrop::page
