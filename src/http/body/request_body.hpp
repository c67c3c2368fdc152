// The only way request bytes reach a handler: chunks pulled on demand, so nothing is read from
// the client (HTTP/1.1) or granted in flow-control window (HTTP/2) before the handler asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bookdrop::http {

// An informational answer sent ahead of the final one, such as 104 Upload Resumption Supported.
struct InterimResponse {
    unsigned status;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
};

class RequestBody {
public:
    virtual ~RequestBody() = default;

    // The next bytes of the body; an empty view means the body has ended. The view stays valid
    // until the next call, which also hands the bytes back to the connection as consumed. A
    // client that leaves, a short or malformed body, or a reset stream is an error.
    virtual boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk() = 0;

    // Whether next_chunk would complete without waiting on the network.
    virtual bool data_ready() const = 0;

    // Whether every byte of the body has been handed out, so that next_chunk would only report
    // the end. Lets a handler finish its work on the last chunk without asking again.
    virtual bool complete() const = 0;

    // The handler reads no further (it failed, or it has what it needs): whatever the body holds
    // for it, such as the chunk last handed out, goes back now rather than when the request ends,
    // so it is not kept while the handler goes on to slow work (the library scan, the answer).
    // The view last returned is invalid afterwards. A body that holds nothing between calls has
    // nothing to give back.
    virtual void release_held() {}

    // Whether the client waits to be told to send its body (HTTP/1.1's 100 Continue), so that
    // whatever could refuse the request is best done before the first next_chunk.
    virtual bool awaits_continue() const { return false; }

    // Sends an informational answer before the body is read on. A connection that cannot carry
    // one (HTTP/1.0) sends nothing: the final answer still says everything the client needs.
    virtual boost::asio::awaitable<void> send_interim(const InterimResponse& interim) {
        static_cast<void>(interim);
        co_return;
    }
};

}  // namespace bookdrop::http
