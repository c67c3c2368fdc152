// Why a request to the library server got no usable answer, in words an operator can act on:
// the kind of failure, the URL when it may be shown, and the transport's own explanation.
#pragma once

#include <optional>
#include <string>

namespace bookdrop {

struct ClientError {
    enum class Kind {
        Builder,   // the URL or a header value cannot be used
        Request,   // connecting, TLS or the exchange failed before an answer arrived
        Redirect,  // too many redirects
        Body,      // the answer arrived but its body could not be read to its end
        Status,    // the answer's status says the request failed
    };

    Kind kind;
    // Left empty for a URL that carries a secret; shown without its user information.
    std::optional<std::string> url;
    std::string detail;
    long status = 0;

    // Whether the head of an answer arrived before the failure.
    bool answered() const { return kind == Kind::Body || kind == Kind::Status; }

    // For example "error sending request for url (http://kavita:5000/api/Library/scan-folder):
    // Couldn't connect to server" or "HTTP status client error (415 Unsupported Media Type) for
    // url (...)".
    std::string description() const;
};

}  // namespace bookdrop
