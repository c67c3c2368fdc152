// A folder of its own under /tmp for a fuzz target's files, removed with everything in it when
// the target exits normally.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "property.hpp"

namespace bookdrop::fuzz {

class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& name) {
        std::string pattern = "/tmp/bookdrop-fuzz-" + name + "-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
        path_ = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace bookdrop::fuzz
