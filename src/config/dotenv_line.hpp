// One line of a .env file: blank, a comment, or NAME=value with quoting, escapes and $NAME /
// ${NAME} substitution. Pure, so that every rule of the syntax can be tested on its own.
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bookdrop {

struct DotenvVariable {
    std::string name;
    std::string value;

    bool operator==(const DotenvVariable&) const = default;
};

struct DotenvLineError {
    // The whole line for errors in the name or at "=", the value part for errors inside the value.
    std::string text;
    // Index in characters into text where parsing failed; text's length when it ended too soon.
    std::size_t position;
    std::string reason;

    bool operator==(const DotenvLineError&) const = default;
};

// The text a substitution inserts for a name; empty when the name has no value anywhere.
using DotenvSubstitute = std::function<std::string(const std::string& name)>;

// nullopt for a blank or comment line. line is UTF-8 without its line ending.
boost::system::result<std::optional<DotenvVariable>, DotenvLineError> parse_dotenv_line(
    std::string_view line, const DotenvSubstitute& substitute);

}  // namespace bookdrop
