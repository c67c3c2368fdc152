#include "upload/named_temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace bookdrop::named_temp_files {
namespace {

struct Registry {
    std::mutex lock;
    std::set<std::string> paths;
    bool removing = false;
};

Registry& registry() {
    // Never destroyed: worker threads may still create files while the process ends.
    static auto* instance = new Registry;
    return *instance;
}

}  // namespace

int open_recorded(const std::string& path, int flags, mode_t mode) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (r.removing) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_CREAT, mode);
    if (fd >= 0) r.paths.insert(path);
    return fd;
}

void forget(const std::string& path) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.paths.erase(path);
}

void remove_all() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.removing = true;
    for (const auto& path : r.paths) ::unlink(path.c_str());
    r.paths.clear();
}

}  // namespace bookdrop::named_temp_files
