// One server connection driven in process for the HTTP fuzz targets. The input goes in through one
// end of a socket pair; the real protocol code and router serve the other end, and every POST
// /upload reaches upload_file, which stores into a scratch library. Nothing here sleeps: the event
// loop runs on the fuzzing thread until the server has taken every byte and waits for more.
#pragma once

#include <boost/asio/io_context.hpp>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "config/app.hpp"
#include "http/router.hpp"
#include "scratch_folder.hpp"

namespace bookdrop::fuzz {

// An upload as its handler saw it.
struct HandledUpload {
    std::string target;
    std::optional<std::string> content_type;
    // The bytes the handler read, and whether it read them to the end of the body.
    std::string body;
    bool body_complete = false;
    // What the handler answered; nullopt when it was stopped before answering.
    std::optional<unsigned> status;
};

// In the order their handlers started; a deque, so that each handler's entry stays put while
// others are added.
using Uploads = std::deque<HandledUpload>;

class ConnectionHarness {
  public:
    ConnectionHarness();

    // Serves `input` on a fresh connection, with an empty library, until the server waits for
    // more; then the client leaves and the connection must end. Returns the uploads in the order
    // their handlers started.
    Uploads serve(std::string_view input);

    // What the library must hold after serve(): a file only at the target of an upload answered
    // 200, with the body of one such upload; folders only on the way to an accepted upload's
    // target; no temporary file. A rejected upload read no body and was answered as refused.
    void check_library(const Uploads& uploads) const;

  private:
    // One for all connections, as in the daemon: the blocking pool's threads let go of their
    // copies of its executors only after handing back their results, which may be after the
    // last handler has finished.
    boost::asio::io_context context_;
    ScratchFolder library_;
    App app_;
    http::Router router_;
    Uploads* uploads_ = nullptr;
    // Handlers started and not finished, and those of them waiting for body bytes.
    int running_ = 0;
    int waiting_for_body_ = 0;
};

}  // namespace bookdrop::fuzz
