// The handler of POST /upload: interprets the request, stores the body, triggers the library scan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace bookdrop {

boost::asio::awaitable<http::Response> upload_file(http::Request& request, App app);

}  // namespace bookdrop
