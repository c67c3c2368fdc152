// The .env syntax, one line at a time and as a whole file applied to the environment.
//
// A parsed value, written back between double quotes with its special characters escaped, parses
// to the same variable. Loading the input as a file sets exactly what applying its lines in order
// would set: the environment and the first occurrence of a name win, substitutions see the lines
// before them, and the first bad line stops the loading with the lines before it applied.
#include "config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/dotenv_line.hpp"
#include "config/dotenv_text.hpp"
#include "property.hpp"
#include "scratch_folder.hpp"

using namespace bookdrop;
using fuzz::require;

namespace {

std::string double_quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"' || c == '$') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void check_line(std::string_view line) {
    // Stands for an environment value: UTF-8 without NUL, whatever the name.
    const DotenvSubstitute substitute = [](const std::string& name) {
        return "<" + std::to_string(name.size()) + ">";
    };
    auto parsed = parse_dotenv_line(line, substitute);
    if (!parsed) {
        require(parsed.error().position <= parsed.error().text.size(),
                "an error position lies within the text it names", line);
        return;
    }
    if (!*parsed) return;
    const DotenvVariable& variable = **parsed;
    const std::string written = variable.name + "=" + double_quoted(variable.value);
    auto again = parse_dotenv_line(written, substitute);
    require(again && *again && **again == variable,
            "a value written back in double quotes parses to the same variable", written);
}

// What loading `content` should do, worked out line by line from the line parser and the
// environment as it stands: the variables it sets, and the kind of failure if a line stops it.
struct Expected {
    std::map<std::string, std::string> set;
    std::optional<DotenvError::Kind> failure;
};

Expected apply_lines(std::string_view content) {
    Expected expected;
    auto visible = [&](const std::string& name) -> const char* {
        if (auto found = expected.set.find(name); found != expected.set.end()) {
            return found->second.c_str();
        }
        const char* value = std::getenv(name.c_str());
        return value != nullptr && is_valid_utf8(value) ? value : nullptr;
    };
    const DotenvSubstitute substitute = [&](const std::string& name) -> std::string {
        // No environment variable has such a name.
        if (name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return {};
        const char* value = visible(name);
        return value != nullptr ? value : "";
    };
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!is_valid_utf8(line)) {
            expected.failure = DotenvError::Kind::Io;
            break;
        }
        auto parsed = parse_dotenv_line(line, substitute);
        if (!parsed) {
            expected.failure = DotenvError::Kind::Parse;
            break;
        }
        if (*parsed && visible((*parsed)->name) == nullptr) {
            expected.set.emplace((*parsed)->name, (*parsed)->value);
        }
    }
    return expected;
}

std::size_t environment_size() {
    std::size_t count = 0;
    for (char** entry = environ; *entry != nullptr; ++entry) ++count;
    return count;
}

void check_file(std::string_view content) {
    static const fuzz::ScratchFolder folder("dotenv");
    static const std::filesystem::path file = folder.path() / ".env";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "the scratch .env can be written");
    require(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
            "the scratch .env can be written");
    ::close(fd);

    const Expected expected = apply_lines(content);
    const std::size_t before = environment_size();
    auto loaded = load_dotenv_file(file);
    require(loaded.has_value() == !expected.failure, "the file loads exactly when every line does",
            content);
    if (!loaded) {
        require(loaded.error().kind == *expected.failure, "the failure is of the expected kind",
                loaded.error().describe());
    }
    require(environment_size() == before + expected.set.size(),
            "loading sets only the variables its lines give", content);
    for (const auto& [name, value] : expected.set) {
        const char* actual = std::getenv(name.c_str());
        require(actual != nullptr && value == actual,
                "each variable gets the value of its first line", name);
        ::unsetenv(name.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::string_view rest = input; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        check_line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    check_file(input);
    return 0;
}
