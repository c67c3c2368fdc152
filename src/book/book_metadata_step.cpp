#include "book/book_metadata_step.hpp"

#include <string_view>

namespace bookdrop::book {
namespace {

// The last part of a path, taking it off the path.
std::string_view last_part(std::string_view& path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    return part;
}

}  // namespace

BookMetadataStep::BookMetadataStep(BookMetadata mode, const std::string& target) : mode_(mode) {
    // Series and volume hold no "/" (the request is refused otherwise), so the path splits
    // back into them exactly.
    std::string_view path(target);
    const std::string_view file = last_part(path);
    volume_ = std::string(last_part(path));
    series_ = std::string(last_part(path));
    if (file.size() > volume_.size() + 1) extension_ = std::string(file.substr(volume_.size() + 1));
}

bool BookMetadataStep::run(int fd) {
    outcome_ = write_book_metadata(fd, extension_, series_, volume_, mode_);
    return outcome_->result != BookMetadataOutcome::Result::damaged;
}

void BookMetadataStep::report(Logging& logging) const {
    if (!outcome_) return;
    using Result = BookMetadataOutcome::Result;
    switch (outcome_->result) {
        case Result::unchanged:
            if (!outcome_->message.exact().empty()) logging.info(outcome_->message);
            return;
        case Result::written:
            logging.info(outcome_->message);
            return;
        case Result::not_written:
            logging.warn(outcome_->message);
            return;
        case Result::damaged:
            logging.error(outcome_->message);
            return;
    }
}

}  // namespace bookdrop::book
