// The flow-control credit of one HTTP/2 connection. Every byte of connection window the client is
// given has been paid from the body budget first, and the connection window bounds everything the
// client can send on all its streams, so (stream windows only share it out):
//     body bytes held ≤ credit granted ≤ the body budget.
// A byte the client sent comes back to the connection once no body holds it; a body's byte (its
// handler is done with it, or nobody will read it) is then re-granted, or repaid to the budget
// when someone waits for it or the connection wants less. Padding and DATA no body takes are
// re-granted at once, as nghttp2 does by itself once half a window of them piles up, so they never
// leave the credit. Credit the client holds is never taken back, only not re-granted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "http/body/body_budget.hpp"
#include "http/h2/body.hpp"
#include "http/h2/session.hpp"
#include "http/h2/stream.hpp"

namespace bookdrop::http {

class Http2Credit {
  public:
    using Streams = std::map<std::int32_t, std::unique_ptr<Http2Stream>>;

    // `paid`: what the connection paid before it had a session, for RFC 9113's initial connection
    // window. `input` is the connection's, read only after construction. `granted` runs on
    // `executor` once credit waited for has come: the connection then calls update().
    Http2Credit(Http2Session& session, const Http2Input& input, std::size_t paid,
                boost::asio::any_io_executor executor, std::function<void()> granted);
    ~Http2Credit();
    Http2Credit(const Http2Credit&) = delete;
    Http2Credit& operator=(const Http2Credit&) = delete;

    // Body bytes no body holds any more (consumed or discarded): re-granted or repaid at the next
    // update, exactly once.
    void returned(std::size_t bytes) { returned_ += bytes; }
    // Re-grants, repays and grows; cheap enough for after every read and every finished chunk.
    void update(const Streams& streams);

    // Whether all the client may send is paid for: only then may the connection read.
    bool may_read() const { return deficit() == 0; }
    std::size_t deficit() const;
    // The caller paid deficit() (pay_before_reading).
    void paid_deficit() {
        paid_ += deficit();
        paid_at_read_ = input_.reads;
    }
    // How much more the client may send on the stream before a window reopens.
    std::size_t room(std::int32_t stream_id) const;

  private:
    bool receiving(const Http2Stream& stream) const;
    // Grows or reopens the stream's window; the credit the connection wants for it.
    std::size_t update_stream(Http2Stream& stream);
    void repay(std::size_t bytes);
    void ask(std::size_t bytes);

    Http2Session& session_;
    const Http2Input& input_;
    // The connection's reads when it last paid: idle credit is repaid only once what the client
    // had sent by then has been read.
    std::uint64_t paid_at_read_ = 0;
    // Credit held from the budget, and the part of it that is growth.
    std::size_t paid_;
    std::size_t grown_ = 0;
    // Body bytes repaid and not re-granted: nghttp2 counts them as received and not given back.
    std::size_t unpaid_ = 0;
    std::size_t returned_ = 0;
    // The credit waited for, if any.
    BodyBudget::Ticket ticket_ = 0;
    std::size_t asked_ = 0;
    boost::asio::any_io_executor executor_;
    std::function<void()> granted_;
    // What a grant posted from another thread finds: this object, or none once it is gone.
    const std::shared_ptr<Http2Credit*> self_ = std::make_shared<Http2Credit*>(this);
};

// Waits until the client has sent something, then in turn for `bytes` of the body budget: true
// once they are the caller's. False, holding nothing, when the client sent nothing within
// `idle_limit`, or the budget had no room within `wait_limit` after it did, or the client has
// gone meanwhile (it closed or reset). A client whose bytes wait for the budget is not idle: it
// waits for us, as an HTTP/1.1 body waits for its chunk.
boost::asio::awaitable<bool> pay_before_reading(boost::asio::ip::tcp::socket& socket,
                                                std::size_t bytes,
                                                std::chrono::steady_clock::duration idle_limit,
                                                std::chrono::steady_clock::duration wait_limit);

// What waits unread in a socket, looked at without taking anything: Asio may report a socket
// readable whose bytes a read has taken since.
enum class Unread { bytes, end, nothing };
Unread unread(boost::asio::ip::tcp::socket& socket);

}  // namespace bookdrop::http
