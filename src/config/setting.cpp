#include "config/setting.hpp"

#include <cstdlib>

namespace bookdrop {

SettingResult lookup_setting(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return SettingMissing("environment variable not found");
    return SettingResult(boost::system::in_place_value, value);
}

}  // namespace bookdrop
