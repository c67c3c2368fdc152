// One request as the router and handlers see it, whichever protocol carried it.
#pragma once

#include <string>

#include "http/headers.hpp"
#include "http/body/request_body.hpp"

namespace bookdrop::http {

class ConnectionUploads;

struct Request {
    std::string method;
    // Path and query exactly as sent (origin form).
    std::string target;
    Headers headers;
    RequestBody& body;
    // The client's IP address as text (an IPv4 client as such, not IPv4-mapped), for the log.
    std::string peer_address = {};
    // Who the request is from: the peer, or the client a trusted proxy forwarded it for (set by
    // the router before any handler runs). Shares and log budgets are per client address.
    std::string client_address = {};
    // The upload slots of the request's connection, where it carries several requests at once
    // (HTTP/2); none where it carries one at a time.
    ConnectionUploads* connection_uploads = nullptr;
};

}  // namespace bookdrop::http
