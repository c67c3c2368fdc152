// The longest file name the file system under a folder takes, asked of the folder or, while it
// does not exist yet, of its nearest existing ancestor.
#pragma once

#include <cstddef>
#include <string_view>

namespace bookdrop {

// NAME_MAX as pathconf reports it; 255 (the common limit) when no ancestor answers.
std::size_t name_max_near(std::string_view folder);

}  // namespace bookdrop
