#include "config/app.hpp"

#include "config/setting.hpp"
#include "config/startup_error.hpp"

namespace bookdrop {

void App::init_directories() {
    auto root = lookup_setting("ROOT_DIRECTORY");
    if (!root) {
        std::string message = "ROOT_DIRECTORY not set: " + root.error().reason + ". Aborting.";
        logging.error(message);
        throw StartupError(message);
    }
    const std::string& r = *root;
    logging.info("ROOT_DIRECTORY set to '" + r + "'");

    struct Kind {
        const char* setting;
        const char* key;
        const char* default_leaf;
    };
    for (const Kind& kind : {Kind{"NOVEL_DIRECTORY", "Novel", "novels"},
                             Kind{"MANGA_DIRECTORY", "Manga", "manga"},
                             Kind{"HENTAI_DIRECTORY", "Hentai", "hentai"}}) {
        std::string directory;
        if (auto value = lookup_setting(kind.setting)) {
            directory = r + "/" + *value;
            logging.info(std::string(kind.setting) + " set to '" + directory + "'");
        } else {
            directory = r + "/" + kind.default_leaf;
            logging.error(std::string(kind.setting) + " not set: " + value.error().reason +
                          ". Defaulting to '" + directory + "'.");
        }
        directories.insert_or_assign(kind.key, std::move(directory));
    }
}

}  // namespace bookdrop
