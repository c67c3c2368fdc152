// One request as the router and handlers see it, whichever protocol carried it.
#pragma once

#include <string>

#include "http/headers.hpp"
#include "http/request_body.hpp"

namespace bookdrop::http {

struct Request {
    std::string method;
    // Path and query exactly as sent (origin form).
    std::string target;
    Headers headers;
    RequestBody& body;
};

}  // namespace bookdrop::http
