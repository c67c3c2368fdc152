// Keeps credentials out of every text that reaches the log, whoever wrote it (bookdrop's own
// reports, nghttp2's error messages, the HTTP client's): what follows an Authorization or
// Proxy-Authorization field name (any letter case) to the end of its line, the value of an apiKey
// parameter, and every occurrence of the secrets named at start-up (the upload token, Kavita's
// API key) are replaced by "[redacted]". A wrong token a client sent may be someone's right one
// elsewhere, so the field's value goes whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace bookdrop {

// At start-up, before any other thread logs. Secrets shorter than 8 bytes are not named: cutting
// every "key" out of the log would hide more than it keeps.
void name_log_secret(std::string secret);

std::string without_secrets(std::string_view text);

}  // namespace bookdrop
