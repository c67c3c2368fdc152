#include "journal/logging_setup.hpp"

#include "config/setting.hpp"
#include "config/startup_error.hpp"
#include "journal/journal_logger.hpp"
#include "logging/front_end.hpp"

namespace bookdrop {

void setup_logging() {
    auto logger = JournalLogger::create();
    if (!logger) {
        throw StartupError("Failed setting up the journal logger: " + logger.error().message());
    }
    front_end::install_sink(std::move(*logger));

    // Only the exact word switches debug records on; any other spelling or value means Info.
    const SettingResult level = lookup_setting("LOG_LEVEL");
    const bool debug = level.has_value() && *level == "debug";
    front_end::set_max_level(level_number(debug ? LogLevel::Debug : LogLevel::Info));
}

}  // namespace bookdrop
