/*
 * Runs an nghttp2 client session over a TCP socket on the caller's thread, so bytes move only
 * while a test calls in. Requests, pings and resets are queued in the session. run_until() then
 * alternates between flush(), which writes what is queued, and receive_available(), which feeds
 * arrived bytes back in. The session's callbacks record the answers in exchanges_ by stream id,
 * where tests read them. Once a read, a write or the session fails, connection_ended_ stays set
 * and stops both sending and waiting.
 */
#include "http/h2/test_client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>

namespace bookdrop::http::testing {

namespace asio = boost::asio;

namespace {

// The pointer is the `this` handed to the session at creation, so the client must keep its address
// while the session lives.
Http2TestClient& client_of(void* user_data) { return *static_cast<Http2TestClient*>(user_data); }

// Borrows both strings without copying. NV_FLAG_NONE makes nghttp2 copy them on submission, so
// they need to live only until that call returns; nghttp2_nv has non-const pointers, hence the
// casts.
nghttp2_nv field(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The first match wins and case counts: HTTP/2 field names arrive in lower case. ":status" is not
// found here, as on_header stores it apart.
std::optional<std::string> Http2TestClient::Exchange::header(std::string_view name) const {
    for (const auto& [field_name, value] : headers) {
        if (field_name == name) return value;
    }
    return std::nullopt;
}

Http2TestClient::Http2TestClient(const asio::ip::tcp::endpoint& server,
                                 std::int32_t receive_window)
    : socket_(context_),
      authority_(server.address().to_string() + ":" + std::to_string(server.port())) {
    socket_.connect(server);
    socket_.set_option(asio::ip::tcp::no_delay(true));

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_select_padding_callback(callbacks, select_padding);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Room for the oversized heads some tests send on purpose.
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_client_new2(&session, callbacks, this, option);
    // The session keeps its own copies, so both helpers go before the error check and a throw
    // leaks neither.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) throw std::runtime_error(nghttp2_strerror(rv));
    session_.reset(session);
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                        static_cast<std::uint32_t>(receive_window)};
    const bool default_window = receive_window == NGHTTP2_INITIAL_WINDOW_SIZE;
    // Even with no entries the SETTINGS frame must go out, because the protocol wants one first
    // from each side.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, default_window ? 0 : 1);
    if (!default_window) {
        // The setting above governs stream windows only; the connection's window has to be raised
        // separately.
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, receive_window);
    }
    flush();
}

Http2TestClient::~Http2TestClient() = default;

std::int32_t Http2TestClient::submit(const std::string& method, const std::string& path,
                                     const Fields& fields, std::optional<std::string> body,
                                     std::size_t allowed) {
    const std::string scheme = "http";
    std::vector<nghttp2_nv> nva{field(":method", method), field(":scheme", scheme),
                                field(":authority", authority_), field(":path", path)};
    for (const auto& [name, value] : fields) nva.push_back(field(name, value));
    std::unique_ptr<Upload> upload;
    nghttp2_data_provider provider{};
    if (body) {
        // On the heap, since nghttp2 keeps this pointer until the body is sent, while ownership
        // moves into exchanges_.
        upload = std::make_unique<Upload>();
        upload->data = std::move(*body);
        upload->allowed = std::min(allowed, upload->data.size());
        provider.source.ptr = upload.get();
        provider.read_callback = read_upload;
    }
    // Only queues the request; the next flush() sends it. Without a provider the HEADERS frame
    // itself ends the stream, while an empty body still goes through read_upload.
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                                                   upload ? &provider : nullptr, nullptr);
    if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
    exchanges_[id].upload = std::move(upload);
    return id;
}

// The stream must have been submitted with a body. The allowance is capped at the body's size:
// 1,000 allowed of 100,000 plus another 100,000 gives 100,000. A deferred stream is not asked for
// data again until it is resumed.
void Http2TestClient::allow(std::int32_t stream, std::size_t bytes) {
    Upload& upload = *exchanges_.at(stream).upload;
    upload.allowed = std::min(upload.data.size(), upload.allowed + bytes);
    nghttp2_session_resume_data(session_.get(), stream);
}

void Http2TestClient::reset(std::int32_t stream, std::uint32_t code) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, code);
}

void Http2TestClient::pad_data(std::size_t piece, std::size_t padding) {
    piece_ = piece;
    padding_ = padding;
}

void Http2TestClient::close_sending() {
    // Must come before the flag is set, as flush() sends nothing afterwards. Receiving goes on, so
    // answers can still be read.
    flush();
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    sending_closed_ = true;
}

void Http2TestClient::disconnect() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    connection_ended_ = true;
}

bool Http2TestClient::run_until(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        flush();
        // Tested after the flush and before the end of the connection or the deadline, so a
        // condition met by the last bytes received still counts.
        if (done()) return true;
        if (connection_ended_ || std::chrono::steady_clock::now() >= deadline) return false;
        // Short slices: `done` may wait on the server's handlers rather than on bytes.
        pollfd ready{socket_.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 5) > 0) receive_available();
    }
}

// A reset closes a stream too, so true does not mean that a full answer came.
bool Http2TestClient::run_until_closed(std::int32_t stream) {
    return run_until([&] { return exchanges_.at(stream).closed; });
}

bool Http2TestClient::ping_round_trip() {
    // Counted from the present total, so answers already received do not satisfy the wait.
    const std::size_t expected = pings_answered_ + 1;
    nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
    return run_until([&] { return pings_answered_ >= expected; });
}

std::int32_t Http2TestClient::send_window(std::int32_t stream) const {
    return nghttp2_session_get_stream_remote_window_size(session_.get(), stream);
}

std::int32_t Http2TestClient::connection_send_window() const {
    return nghttp2_session_get_remote_window_size(session_.get());
}

// Until the server's SETTINGS arrive this gives the protocol's default, such as 65,535 for the
// initial window, which lets a test tell that the server has not spoken.
std::uint32_t Http2TestClient::server_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_.get(), id);
}

void Http2TestClient::flush() {
    if (connection_ended_ || sending_closed_) return;
    for (;;) {
        const std::uint8_t* data = nullptr;
        // The bytes belong to the session and hold only until the next call, so each block is
        // written whole before the loop goes round. Zero means that nothing is left to send.
        const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n <= 0) return;
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
        if (ec) {
            connection_ended_ = true;
            return;
        }
    }
}

void Http2TestClient::receive_available() {
    std::array<char, 64 * 1024> buffer;
    boost::system::error_code ec;
    // Blocks when nothing is there, so run_until() polls first. The server closing its side also
    // arrives here as an error.
    const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec) {
        connection_ended_ = true;
        return;
    }
    // The callbacks run inside this call, so exchanges_ is up to date when it returns.
    const ssize_t rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
    if (rv < 0) connection_ended_ = true;
}

int Http2TestClient::on_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t name_length,
                               const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                               void* user_data) {
    auto& exchange = client_of(user_data).exchanges_[frame->hd.stream_id];
    std::string field_name(reinterpret_cast<const char*>(name), name_length);
    std::string field_value(reinterpret_cast<const char*>(value), value_length);
    if (field_name == ":status") {
        // A later status replaces an earlier one: 100 followed by 200 leaves 200. Trailers join
        // the headers below.
        exchange.status = std::stoi(field_value);
    } else {
        exchange.headers.emplace_back(std::move(field_name), std::move(field_value));
    }
    return 0;
}

int Http2TestClient::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream,
                                   const std::uint8_t* data, std::size_t length, void* user_data) {
    client_of(user_data).exchanges_[stream].body.append(reinterpret_cast<const char*>(data),
                                                        length);
    return 0;
}

int Http2TestClient::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& client = client_of(user_data);
    switch (frame->hd.type) {
        case NGHTTP2_PING:
            // A PING without ACK is the server's own, which nghttp2 answers by itself.
            if (frame->hd.flags & NGHTTP2_FLAG_ACK) ++client.pings_answered_;
            break;
        case NGHTTP2_RST_STREAM:
            client.exchanges_[frame->hd.stream_id].reset_by_server = frame->rst_stream.error_code;
            break;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA:
            // The server has finished its answer, though the stream stays open while our upload is
            // unfinished.
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                client.exchanges_[frame->hd.stream_id].answered = true;
            }
            break;
        default:
            break;
    }
    return 0;
}

int Http2TestClient::on_stream_close(nghttp2_session*, std::int32_t stream, std::uint32_t,
                                     void* user_data) {
    client_of(user_data).exchanges_[stream].closed = true;
    return 0;
}

ssize_t Http2TestClient::read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                     std::size_t length, std::uint32_t* flags,
                                     nghttp2_data_source* source, void* user_data) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    // Reached by an empty body, which has no last piece to carry the end flag.
    if (upload.sent == upload.data.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    const std::size_t n =
        std::min({length, upload.allowed - upload.sent, client_of(user_data).piece_});
    // The allowance is used up but the body is not: with 1,000 allowed and 1,000 sent, n is 0.
    // Deferring parks the stream until allow() resumes it; returning 0 would not.
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buffer, upload.data.data() + upload.sent, n);
    upload.sent += n;
    if (upload.sent == upload.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

ssize_t Http2TestClient::select_padding(nghttp2_session*, const nghttp2_frame* frame,
                                        std::size_t max_payload, void* user_data) {
    const std::size_t padding = client_of(user_data).padding_;
    // The result is the whole payload length, so returning the frame's own length means no
    // padding. With 100 bytes of data and a padding of 10 the line below gives 111, capped at
    // max_payload.
    if (frame->hd.type != NGHTTP2_DATA || padding == 0) return frame->hd.length;
    // The Pad Length field comes on top of the padding itself.
    return static_cast<ssize_t>(std::min(max_payload, frame->hd.length + 1 + padding));
}

}  // namespace bookdrop::http::testing
