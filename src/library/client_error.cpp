#include "library/client_error.hpp"

#include "library/http_status.hpp"
#include "library/redaction.hpp"

namespace bookdrop {

std::string ClientError::description() const {
    std::string text;
    switch (kind) {
        case Kind::Builder:
            text = "builder error";
            break;
        case Kind::Request:
            text = "error sending request";
            break;
        case Kind::Redirect:
            text = "error following redirect";
            break;
        case Kind::Body:
            text = "error decoding response body";
            break;
        case Kind::Status:
            text = "HTTP status " + std::string(status_class(status)) + " (" + status_text(status) +
                   ")";
            break;
    }
    if (url) text += " for url (" + without_userinfo(*url) + ")";
    if (!detail.empty()) text += ": " + detail;
    return text;
}

}  // namespace bookdrop
