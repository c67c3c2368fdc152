// Keeps secrets (the API key, the URL that carries it, a password in KAVITA_URL) out of anything
// written down: every occurrence of a secret in a text is replaced by "[redacted]", in whatever
// spelling a URL may give it (any byte percent-encoded, in either letter case, a space as "+"),
// and so is the user information of every URL in the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bookdrop {

class Redaction {
  public:
    Redaction() = default;
    explicit Redaction(std::vector<std::string> secrets);

    void add(std::string secret);
    // A secret known by its percent-encoded spelling, such as a URL's password.
    void add_encoded(std::string_view secret);
    std::string apply(std::string text) const;

  private:
    // Longest first, so that a secret containing another is replaced whole.
    std::vector<std::string> secrets_;
};

// "http://user:password@host/" becomes "http://[redacted]@host/", for every URL in text.
std::string without_userinfo(std::string text);

}  // namespace bookdrop
