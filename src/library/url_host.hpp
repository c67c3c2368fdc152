// The host of an http or https URL, parsed and serialized by the WHATWG URL rules: IPv6 between
// brackets (compressed on output), IPv4 in any of its historical forms (hexadecimal, octal, fewer
// than four parts) written back as four decimal numbers, and ASCII domains lower-cased.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace bookdrop {

// Fails with a short reason. Host names beyond ASCII are refused rather than mapped: they must
// be written in their xn-- form.
boost::system::result<std::string, std::string> parse_url_host(std::string_view input);

}  // namespace bookdrop
