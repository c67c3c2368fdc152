// The Kavita server's answer to a plugin authentication, and the strict reader for it: the record's
// own rules (exact member names, duplicates and absent members refused, seven-element array form)
// on top of a standard JSON parser, so that every refusal has a precise description.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace bookdrop {

struct PluginAuthResponse {
    std::string username;
    std::string token;
    std::string refreshToken;
    std::string apiKey;
    boost::json::value preferences;
    boost::json::value ageRestriction;
    std::string kavitaVersion;
};

// On failure, the description of the first problem followed by " at line L column C": L counts
// lines from 1, C counts bytes from 1 within that line and points at the byte where the problem
// was noticed (the last byte when the text ended too early).
boost::system::result<PluginAuthResponse, std::string> read_plugin_auth_response(
    std::string_view text);

}  // namespace bookdrop
