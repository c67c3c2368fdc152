#include "library/redaction.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace bookdrop {

Redaction::Redaction(std::vector<std::string> secrets) {
    for (auto& secret : secrets) add(std::move(secret));
}

void Redaction::add(std::string secret) {
    if (secret.empty()) return;
    const auto place =
        std::find_if(secrets_.begin(), secrets_.end(),
                     [&](const std::string& known) { return known.size() < secret.size(); });
    secrets_.insert(place, std::move(secret));
}

std::string Redaction::apply(std::string text) const {
    static constexpr std::string_view mark = "[redacted]";
    for (const auto& secret : secrets_) {
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + mark.size())) {
            text.replace(at, secret.size(), mark);
        }
    }
    return text;
}

}  // namespace bookdrop
