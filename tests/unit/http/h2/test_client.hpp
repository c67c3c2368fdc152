// An nghttp2 client session over a plain loopback socket, so tests can drive the server's HTTP/2
// connection frame by frame: hold back part of a body, reset a stream, measure the window the
// server opened.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bookdrop::http::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Http2TestClient {
  public:
    // A request body that the client sends only as far as `allowed` reaches.
    struct Upload {
        std::string data;
        std::size_t allowed = 0;
        std::size_t sent = 0;
    };

    struct Exchange {
        int status = 0;
        Fields headers;
        std::string body;
        // The server ended its side of the stream (the whole answer arrived).
        bool answered = false;
        std::optional<std::uint32_t> reset_by_server;
        bool closed = false;
        std::unique_ptr<Upload> upload;

        std::optional<std::string> header(std::string_view name) const;
    };

    // Connects and sends the connection preface; `receive_window` other than RFC 9113's initial
    // one goes to the server as our stream and connection windows.
    explicit Http2TestClient(const boost::asio::ip::tcp::endpoint& server,
                             std::int32_t receive_window = NGHTTP2_INITIAL_WINDOW_SIZE);
    ~Http2TestClient();

    std::int32_t submit(const std::string& method, const std::string& path,
                        const Fields& fields = {}, std::optional<std::string> body = std::nullopt,
                        std::size_t allowed = std::numeric_limits<std::size_t>::max());
    // Lets `bytes` more of a held-back body go.
    void allow(std::int32_t stream, std::size_t bytes);
    void reset(std::int32_t stream, std::uint32_t code);
    // From now on bodies go in DATA frames of at most `piece` bytes, each padded by `padding`.
    void pad_data(std::size_t piece, std::size_t padding);
    void disconnect();
    // Closes our sending side only (FIN); answers are still read.
    void close_sending();

    // Exchanges frames until `done` holds; false if the connection ended or the time ran out first.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool run_until_closed(std::int32_t stream);
    // A PING answered: the server has handled everything sent before it.
    bool ping_round_trip();

    const Exchange& exchange(std::int32_t stream) const { return exchanges_.at(stream); }
    // How much more the server lets us send on the stream (stream level only).
    std::int32_t send_window(std::int32_t stream) const;
    // How much more the server lets us send on the connection as a whole.
    std::int32_t connection_send_window() const;
    std::uint32_t server_setting(nghttp2_settings_id id) const;

  private:
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value,
                         std::size_t value_length, std::uint8_t, void* user_data);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream,
                             const std::uint8_t* data, std::size_t length, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t stream, std::uint32_t code,
                               void* user_data);
    static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void* user_data);
    static ssize_t select_padding(nghttp2_session*, const nghttp2_frame* frame,
                                  std::size_t max_payload, void* user_data);

    void flush();
    void receive_available();

    struct SessionDeleter {
        void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
    };

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::string authority_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    std::map<std::int32_t, Exchange> exchanges_;
    std::size_t pings_answered_ = 0;
    bool connection_ended_ = false;
    bool sending_closed_ = false;
    std::size_t piece_ = std::numeric_limits<std::size_t>::max();
    std::size_t padding_ = 0;
};

}  // namespace bookdrop::http::testing
