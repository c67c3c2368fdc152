// Request header fields in arrival order, as received (names in the sender's letter case).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bookdrop::http {

class Headers {
public:
    void add(std::string name, std::string value);

    // The first field whose name matches regardless of letter case.
    std::optional<std::string_view> find(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace bookdrop::http
