// GET and HEAD "/": the upload page, served only when the operator turned it on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace bookdrop::page {

// UPLOAD_PAGE is exactly "on"; anything else, or unset, leaves "/" unrouted.
bool upload_page_enabled();

// The page with its headers, or 304 when the client's copy is current. The connection leaves
// the body out for HEAD.
boost::asio::awaitable<http::Response> serve_page(http::Request& request);

}  // namespace bookdrop::page
