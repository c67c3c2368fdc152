#include "upload/temp_file_sink.hpp"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace bookdrop {

using boost::system::error_code;

error_code TempFileSink::create() {
    auto created = TempFile::create(folder_);
    if (!created) return created.error();
    file_.emplace(std::move(*created));
    return {};
}

error_code TempFileSink::write(std::string_view chunk, const std::stop_token& stop) {
    if (stop.stop_requested()) return boost::asio::error::operation_aborted;
    if (!file_) {
        if (auto failed = create()) return failed;
    }
    while (!chunk.empty()) {
        const ssize_t written = ::write(file_->fd(), chunk.data(), chunk.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return {errno, boost::system::system_category()};
        }
        // A regular file never takes nothing without an error; do not spin if it does.
        if (written == 0) return {EIO, boost::system::system_category()};
        chunk.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

error_code TempFileSink::finish() {
    if (!file_) {
        if (auto failed = create()) return failed;
    }
    if (book_step_ && !book_step_->run(file_->fd())) return {EIO, boost::system::system_category()};
    return file_->commit(target_);
}

void TempFileSink::discard() {
    if (file_) file_->discard();
}

}  // namespace bookdrop
