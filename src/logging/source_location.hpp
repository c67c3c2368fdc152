// Where a platform record was made. std::source_location needs a compiler builtin that clang 14
// (the fuzzing build) does not have, while __builtin_FILE and __builtin_LINE work in both clang
// and g++: as default arguments they name the caller, the same as std::source_location::current.
#pragma once

namespace bookdrop {

class SourceLocation {
  public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation(file, line);
    }

    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

  private:
    constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}

    const char* file_;
    unsigned line_;
};

}  // namespace bookdrop
