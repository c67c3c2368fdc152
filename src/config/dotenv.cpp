#include "config/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "config/dotenv_line.hpp"
#include "config/dotenv_secret.hpp"
#include "config/dotenv_text.hpp"

namespace bookdrop {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error) { return std::generic_category().message(error); }

DotenvError io_error(const fs::path& file, std::string_view what, int error) {
    return DotenvError{DotenvError::Kind::Io,
                       std::string(what) + " '" + file.string() + "': " + system_text(error)};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

boost::system::result<std::string, DotenvError> read_file(const fs::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return io_error(file, "cannot open", errno);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count == 0) return content;
        if (count < 0) {
            if (errno == EINTR) continue;
            return io_error(file, "cannot read", errno);
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

// A value that is present but not UTF-8 counts as unset, both for substitution and for deciding
// whether the file may set the variable.
const char* valid_environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && is_valid_utf8(value) ? value : nullptr;
}

// Where and why a line failed. The text is shown unless the line sets a secret; then only its
// name and the position are, which is enough to find the fault in the file.
std::string parse_failure(std::string_view line, const DotenvLineError& error) {
    const std::string_view name = written_name(line);
    const std::string at = error.reason + " at index " + std::to_string(error.position);
    if (!names_a_secret(name)) return at + " of '" + error.text + "'";
    const std::string_view part = error.text == line ? "the line" : "the value";
    return at + " of " + std::string(part) + " of " + std::string(name) +
           " (not shown, as the name marks a secret)";
}

}  // namespace

std::string DotenvError::describe() const {
    switch (kind) {
        case Kind::NotFound:
            return "not found: " + message + " (no .env in the working directory or its parents)";
        case Kind::Io:
            return "I/O error: " + message;
        case Kind::Parse:
            return "parse error: " + message;
    }
    return message;
}

boost::system::result<fs::path, DotenvError> find_dotenv(const fs::path& start) {
    for (fs::path directory = start;;) {
        fs::path candidate = directory / ".env";
        struct stat status;
        if (::stat(candidate.c_str(), &status) == 0) {
            if (S_ISREG(status.st_mode)) return candidate;
        } else if (errno != ENOENT) {
            return io_error(candidate, "cannot read the status of", errno);
        }
        fs::path parent = directory.parent_path();
        if (parent == directory || parent.empty()) break;
        directory = std::move(parent);
    }
    return DotenvError{DotenvError::Kind::NotFound, "path not found"};
}

boost::system::result<void, DotenvError> load_dotenv_file(const fs::path& file) {
    auto content = read_file(file);
    if (!content) return content.error();

    // Lines are applied as they are read, so the environment already answers for every name an
    // earlier line gave (the file never overrides it, and the first occurrence of a name wins).
    const DotenvSubstitute substitute = [](const std::string& name) -> std::string {
        // No variable can have such a name; getenv would look up the part before a NUL instead.
        if (name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return {};
        const char* value = valid_environment_value(name);
        return value != nullptr ? value : "";
    };

    std::string_view rest = *content;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        auto where = [&] {
            return "line " + std::to_string(number) + " of '" + file.string() + "'";
        };
        if (!is_valid_utf8(line)) {
            return DotenvError{DotenvError::Kind::Io, where() + " is not valid UTF-8"};
        }
        auto parsed = parse_dotenv_line(line, substitute);
        if (!parsed) {
            return DotenvError{DotenvError::Kind::Parse,
                               where() + ": " + parse_failure(line, parsed.error())};
        }
        if (!*parsed) continue;
        const DotenvVariable& variable = **parsed;
        if (valid_environment_value(variable.name) != nullptr) continue;
        if (::setenv(variable.name.c_str(), variable.value.c_str(), 1) != 0) {
            return DotenvError{DotenvError::Kind::Io, where() + ": cannot set " + variable.name +
                                                          ": " + system_text(errno)};
        }
    }
    return {};
}

boost::system::result<fs::path, DotenvError> load_dotenv() {
    std::error_code error;
    fs::path working_directory = fs::current_path(error);
    if (error) {
        return DotenvError{DotenvError::Kind::Io,
                           "cannot read the working directory: " + error.message()};
    }
    auto file = find_dotenv(working_directory);
    if (!file) return file.error();
    if (auto loaded = load_dotenv_file(*file); !loaded) return loaded.error();
    return *file;
}

}  // namespace bookdrop
