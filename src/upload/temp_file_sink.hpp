// The plain upload's sink: a temporary file beside the target (TempFile), put in the target's
// place once the body is whole.
#pragma once

#include <optional>
#include <string>

#include "book/book_metadata_step.hpp"
#include "upload/body_sink.hpp"
#include "upload/temp_file.hpp"

namespace bookdrop {

class TempFileSink final : public BodySink {
  public:
    // book_step, if any, runs on the complete file before it replaces the target.
    TempFileSink(std::string folder, std::string target, book::BookMetadataStep* book_step = nullptr)
        : folder_(std::move(folder)), target_(std::move(target)), book_step_(book_step) {}

    // The calls below block. The file is made by the first write, so a request that never sends
    // a byte holds no descriptor; create makes it before, for a client that waits to be told to
    // send, so that a file that cannot be made is answered without reading the body.
    boost::system::error_code create();
    boost::system::error_code write(std::string_view chunk, const std::stop_token& stop) override;
    // Replaces the target, if there is one.
    boost::system::error_code finish() override;
    // Removes the file of an upload that failed, if it was made.
    void discard();

  private:
    std::string folder_;
    std::string target_;
    book::BookMetadataStep* book_step_;
    std::optional<TempFile> file_;
};

}  // namespace bookdrop
