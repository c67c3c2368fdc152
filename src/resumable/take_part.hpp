// What creation and append share once a request holds an upload's claim: its body onto the part,
// the new offset on disk, and, when the client says this was the last part, the finished file put
// in place and the library scan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "resumable/upload_store.hpp"
#include "upload/digest_check.hpp"

namespace bookdrop {

struct Part {
    // Whether the request is the upload's creation (answered 201) or an append (204).
    bool creating;
    // The request's Upload-Complete.
    bool last;
};

// content: the check of the request's own Content-Digest.
boost::asio::awaitable<http::Response> take_part(http::Request& request, UploadStore::Claim& claim,
                                                 Part part, DigestCheck content, App& app);

}  // namespace bookdrop
