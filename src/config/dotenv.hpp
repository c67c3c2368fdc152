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
    // For NotFound "path not found"; for Io the file and the system's text; for Parse the line,
    // the offending text and the position at which parsing failed.
    std::string message;

    // One line for a person: the kind, then the message.
    std::string describe() const;
};

// Searches from the current working directory upwards and loads the first .env found.
// Returns the path of the file that was loaded.
boost::system::result<std::filesystem::path, DotenvError> load_dotenv();

// The first regular file named .env in start or one of its parents; a candidate of another type
// is passed over, a candidate whose status cannot be read ends the search.
boost::system::result<std::filesystem::path, DotenvError> find_dotenv(
    const std::filesystem::path& start);

// Applies file line by line; the first line that cannot be read or parsed ends the loading, with
// the lines before it already applied.
boost::system::result<void, DotenvError> load_dotenv_file(const std::filesystem::path& file);

}  // namespace bookdrop
