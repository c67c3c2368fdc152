// A finished upload's part becomes its target, as a plain upload's temporary file does: the
// folders are made now (an upload that never finishes leaves none), and the part is renamed into
// place durably, or copied where the part's folder is on another file system than the target.
// Blocking.
#pragma once

#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

namespace bookdrop {

struct Placed {
    // The target's folder could not be made: nothing was put in place.
    bool folder_failed = false;
    boost::system::error_code ec;
};

// prepare: the last step on the complete part (open for reading and writing) before it is put in
// place; false when the part must not be, which ends the upload.
Placed place_part(const std::string& part, const std::string& target,
                  const std::function<bool(int fd)>& prepare);

// Whether the target's folder exists or could be made, making nothing: a file standing where a
// folder of the path should be is known at creation, before the client sends the book.
boost::system::error_code folder_could_be_made(const std::string& target);

}  // namespace bookdrop
