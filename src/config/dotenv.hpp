// The .env file: found in the working directory or the nearest parent that has one, and applied
// to the process environment without overriding what is already set.
#pragma once

#include <boost/system/result.hpp>
#include <filesystem>
#include <string>

namespace bookdrop {

struct DotenvError {
    enum class Kind { NotFound, Io, Parse };
    Kind kind;
    // For NotFound "path not found"; for Io the system's text; for Parse the offending text and
    // the position at which parsing failed.
    std::string message;

    std::string describe() const;
};

// Searches from the current working directory upwards and loads the first .env found.
// Returns the path of the file that was loaded.
boost::system::result<std::filesystem::path, DotenvError> load_dotenv();

}  // namespace bookdrop
