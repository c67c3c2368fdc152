#include "http/headers.hpp"

#include <boost/beast/core/string.hpp>

namespace bookdrop::http {

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& [field, value] : fields_) {
        if (boost::beast::iequals(field, name)) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace bookdrop::http
