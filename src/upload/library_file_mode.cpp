#include "upload/library_file_mode.hpp"

#include <fstream>
#include <string>

namespace bookdrop {
namespace {

// systemd's default for services, and the usual login umask.
constexpr mode_t usual_umask = 022;

mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return usual_umask;
}

}  // namespace

mode_t library_file_mode() {
    static const mode_t mode = 0666 & ~current_umask();
    return mode;
}

}  // namespace bookdrop
