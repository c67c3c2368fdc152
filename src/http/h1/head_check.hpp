// What RFC 9112 asks a server to check in an HTTP/1.1 request head that Beast leaves to it: the
// body's framing (§6.1, §6.3), the Host field (§3.2) and the target's form (§3.2). A head that
// fails them is answered and its connection closed, because the length of its body cannot be
// known and its bytes would otherwise be read as the next request.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace bookdrop::http {

// The refusal for a head that must not be served, or nothing.
std::optional<Response> refuse_head(const boost::beast::http::fields& fields, unsigned version,
                                    std::string_view target);

// An absolute-form target ("http://host:3000/upload?…", which servers must accept) as the path
// and query it names; any other form unchanged.
std::string origin_form(std::string_view target);

}  // namespace bookdrop::http
