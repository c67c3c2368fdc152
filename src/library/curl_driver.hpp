// Runs libcurl transfers on the event loop through curl's multi interface, with no thread of
// their own: curl says which sockets to watch and when to wake it (CURLMOPT_SOCKETFUNCTION and
// CURLMOPT_TIMERFUNCTION), Asio waits on them, and a transfer's coroutine sleeps until curl
// reports it done. A Kavita server that takes its time then costs an upload nothing but its
// sockets, where a transfer on the blocking pool held one of its threads for up to a minute and
// file writes queued behind such threads.
//
// One driver, and so one multi handle, belongs to one client of one upload: its connection cache
// lets the two requests of that upload share a kept-alive connection, and everything it caches
// (connections, DNS answers, TLS sessions) goes with it, so each upload still connects and
// authenticates on its own and nothing passes from one upload to another. The multi handle is
// made by the first transfer: making one costs a socket pair and ten system calls, which an
// upload that sends no request (no Kavita settings) need not pay.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace bookdrop {

class CurlDriver {
  public:
    // Everything of the driver runs on executor, which must not run two of its handlers at once
    // (a strand, or an io_context run by one thread).
    explicit CurlDriver(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Runs easy's transfer to its end and gives curl's result (CURLE_OUT_OF_MEMORY when curl
    // cannot make the multi handle); nullopt when the wait was cancelled, in which case the
    // transfer has been stopped. One transfer at a time.
    boost::asio::awaitable<std::optional<CURLcode>> perform(CURL* easy);

  private:
    struct State;
    boost::asio::any_io_executor executor_;
    // Empty until the first transfer.
    std::shared_ptr<State> state_;
};

}  // namespace bookdrop
