// A failure that stops start-up: main writes its message to standard error and exits non-zero.
#pragma once

#include <stdexcept>

namespace bookdrop {

class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace bookdrop
