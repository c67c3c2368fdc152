#include "upload/name_max.hpp"

#include <unistd.h>

#include <string>

namespace bookdrop {
namespace {

constexpr std::size_t common_name_max = 255;

// The folder that holds path, as text: "" and "/" have none, a relative name's is ".".
std::string parent_of(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return path == "." ? std::string() : ".";
    const std::size_t kept = path.find_last_not_of('/', slash);
    return kept == std::string::npos ? "/" : path.substr(0, kept + 1);
}

}  // namespace

std::size_t name_max_near(std::string_view folder) {
    for (std::string path(folder.empty() ? "." : folder); !path.empty(); path = parent_of(path)) {
        const long limit = ::pathconf(path.c_str(), _PC_NAME_MAX);
        if (limit > 0) return static_cast<std::size_t>(limit);
    }
    return common_name_max;
}

}  // namespace bookdrop
