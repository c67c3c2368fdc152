// A request body whose first bytes can be awaited before anyone takes them: an upload takes its
// slot only once its client has begun to send, so that heads alone hold none. Whatever the wait
// brought (bytes, the end, or the failure) is the first thing next_chunk hands out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/body/request_body.hpp"

namespace bookdrop {

class BegunBody final : public http::RequestBody {
  public:
    explicit BegunBody(http::RequestBody& body) : body_(body) {}

    // Waits for the first chunk; the body's failure instead, if it failed (no byte within the
    // body start limit, the client gone).
    boost::asio::awaitable<boost::system::error_code> await_first_bytes();

    boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk() override;
    bool data_ready() const override { return first_ || body_.data_ready(); }
    bool complete() const override;
    void release_held() override;
    bool awaits_continue() const override { return body_.awaits_continue(); }
    boost::asio::awaitable<void> send_interim(const http::InterimResponse& interim) override {
        return body_.send_interim(interim);
    }

  private:
    http::RequestBody& body_;
    // Awaited and not handed out yet.
    std::optional<boost::system::result<std::string_view>> first_;
};

}  // namespace bookdrop
