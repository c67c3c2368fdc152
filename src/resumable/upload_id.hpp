// The name of an upload resource: 128 random bits in URL-safe base64, so the /upload/<id> address
// cannot be guessed, and a name that is used once.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace bookdrop {

boost::system::result<std::string> new_upload_id();

// Whether text has the shape of an id; anything else cannot name an upload (nor a file).
bool is_upload_id(std::string_view text);

}  // namespace bookdrop
