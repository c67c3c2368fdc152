// The handler of POST /upload: interprets the request, stores the body if it matches the digest,
// triggers the library scan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "upload/digest_check.hpp"
#include "config/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace bookdrop {

boost::asio::awaitable<http::Response> upload_file(http::Request& request, App app,
                                                DigestCheck digest);

}  // namespace bookdrop
