// Which .env lines may hold a secret, so that a message about a line that does not parse can
// point at it without echoing it: such a message goes to standard error, and so to the journal.
#pragma once

#include <string>
#include <string_view>

namespace bookdrop {

// The variable a line sets, as written: the first word after any leading blanks and "export ",
// up to a blank or "=", whether or not it is a valid name.
std::string_view written_name(std::string_view line);

// Names holding KEY, TOKEN, SECRET or PASSWORD, in any letter case (KAVITA_API_KEY, say).
bool names_a_secret(std::string_view name);

}  // namespace bookdrop
