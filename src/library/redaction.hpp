// Keeps secrets (the API key, the URL that carries it) out of anything written down: every
// occurrence of a secret in a text is replaced by "[redacted]".
#pragma once

#include <string>
#include <vector>

namespace bookdrop {

class Redaction {
  public:
    Redaction() = default;
    explicit Redaction(std::vector<std::string> secrets);

    void add(std::string secret);
    std::string apply(std::string text) const;

  private:
    // Longest first, so that a secret containing another is replaced whole.
    std::vector<std::string> secrets_;
};

}  // namespace bookdrop
