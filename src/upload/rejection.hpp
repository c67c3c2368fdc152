// Why a request is turned away before its body is stored; the message is both logged and answered.
#pragma once

#include <string>

namespace bookdrop {

struct Rejection {
    unsigned status;
    std::string message;
};

}  // namespace bookdrop
