/*
 * Puts one nghttp2 server session between raw bytes and Http2SessionEvents without touching a
 * socket. Bytes given to receive() are parsed at once, and the callbacks report heads, data and
 * ends from inside that call. Responses, resets, window updates and GOAWAY are only queued: they
 * leave when the caller drains send_into() and writes the result. Flow control is the caller's,
 * which compares unreturned() with what it still holds and then calls reopen().
 */
#include "http/h2/session.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "http/h2/error.hpp"
#include "logging/front_end.hpp"

namespace bookdrop::http {

namespace {

Http2SessionEvents& events_of(void* user_data) {
    return *static_cast<Http2SessionEvents*>(user_data);
}

std::string_view view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Every callback runs its body through this: nothing may unwind into C.
template <class F>
int guarded(F&& body) noexcept {
    // The failure code makes nghttp2 give up the session, and receive() or send_into() returns it
    // as an error. Anything not derived from std::exception meets noexcept and terminates the
    // process.
    try {
        return body();
    } catch (const std::exception&) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

// Trailers are HEADERS frames too, but of another category, so their fields never reach
// on_request_header.
bool is_request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
        if (is_request_headers(frame)) events_of(user_data).on_request_begin(frame->hd.stream_id);
        return 0;
    });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
              std::uint8_t, void* user_data) {
    return guarded([&] {
        if (is_request_headers(frame)) {
            events_of(user_data).on_request_header(frame->hd.stream_id, view(name, name_length),
                                                   view(value, value_length));
        }
        return 0;
    });
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
        auto& events = events_of(user_data);
        events.on_frame_received();
        const std::int32_t id = frame->hd.stream_id;
        switch (frame->hd.type) {
            // A request without a body reports its head and then its end from this one frame;
            // trailers report the end alone. The content of a DATA frame has already gone through
            // on_data_chunk_recv.
            case NGHTTP2_HEADERS:
                if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) events.on_request_head(id);
                [[fallthrough]];
            case NGHTTP2_DATA:
                if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) events.on_request_end(id);
                break;
            case NGHTTP2_RST_STREAM:
                events.on_stream_reset_by_peer(id, frame->rst_stream.error_code);
                break;
            default:
                break;
        }
        return 0;
    });
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t* data, std::size_t length, void* user_data) {
    return guarded([&] {
        events_of(user_data).on_request_data(stream_id, view(data, length));
        return 0;
    });
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                    void* user_data) {
    return guarded([&] {
        events_of(user_data).on_stream_close(stream_id, error_code);
        return 0;
    });
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
        // Sent means serialised for send_into(), not yet written to the client. An interim head
        // counts as progress but carries no END_STREAM, so it never reports the response as sent.
        const bool of_answer = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (!of_answer) return 0;
        events_of(user_data).on_response_progress(frame->hd.stream_id);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            events_of(user_data).on_response_sent(frame->hd.stream_id);
        }
        return 0;
    });
}

int on_error(nghttp2_session*, int, const char* message, std::size_t length, void*) {
    return guarded([&] {
        if (front_end::enabled(LogLevel::Debug)) {
            front_end::platform(LogLevel::Debug, http2_log_target,
                                "protocol error: " + std::string(message, length));
        }
        return 0;
    });
}

ssize_t read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    // A text of 40000 bytes asked for in steps of 16384 gives 16384, 16384 and 7232. EOF is set in
    // the same call as the last bytes, so END_STREAM travels with them; an empty text gives 0 and
    // EOF at once.
    auto& body = *static_cast<ResponseSource*>(source->ptr);
    const std::size_t n = std::min(length, body.text.size() - body.offset);
    std::memcpy(buffer, body.text.data() + body.offset, n);
    body.offset += n;
    if (body.offset == body.text.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

void check(int rv) {
    if (rv == NGHTTP2_ERR_NOMEM) throw std::bad_alloc();
    if (rv != 0) throw std::runtime_error(std::string("nghttp2: ") + nghttp2_strerror(rv));
}

}  // namespace

Http2Session::Http2Session(Http2SessionEvents& events) {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    check(nghttp2_session_callbacks_new(&raw_callbacks));
    // Owned from here on, so a later check() that throws still frees it. nghttp2 copies callbacks
    // and options into the session, so both may go when the constructor returns.
    std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
        raw_callbacks, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, on_frame_send);
    nghttp2_session_callbacks_set_error_callback2(raw_callbacks, on_error);

    nghttp2_option* raw_option = nullptr;
    check(nghttp2_option_new(&raw_option));
    std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option,
                                                                          nghttp2_option_del);
    // Windows reopen only through reopen(), i.e. as fast as handlers take the data.
    nghttp2_option_set_no_auto_window_update(raw_option, 1);
    // Beyond the limit nghttp2 ends the connection with a GOAWAY (the rapid reset attack).
    nghttp2_option_set_stream_reset_rate_limit(raw_option, http2_limits::reset_burst,
                                               http2_limits::resets_per_second);
    // Closed streams are kept only for RFC 7540's priority tree, which nobody uses any more; kept,
    // they cost 224 bytes each, up to the stream limit, for as long as the connection lives.
    nghttp2_option_set_no_closed_streams(raw_option, 1);

    nghttp2_session* raw_session = nullptr;
    check(nghttp2_session_server_new2(&raw_session, raw_callbacks, &events, raw_option));
    session_.reset(raw_session);

    // Only queued, and before anything else, since HTTP/2 wants SETTINGS first. The window size
    // here covers streams alone, not the connection.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, http2_limits::max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
         static_cast<std::uint32_t>(http2_limits::stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, http2_limits::max_header_list_size},
    };
    check(
        nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)));
}

boost::system::error_code Http2Session::receive(std::string_view bytes) {
    // The bytes may stop in the middle of a frame, as nghttp2 keeps its parse state. No callback
    // here pauses it, so success means all were taken. Event handlers must not call this or
    // send_into() back: nghttp2 forbids both inside its callbacks.
    const ssize_t rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) return nghttp2_error_code(static_cast<int>(rv));
    return {};
}

boost::system::error_code Http2Session::send_into(std::string& out, std::size_t limit) {
    // The limit is checked before each piece, so the output can pass it: at 60000 of 65536 bytes,
    // a piece of 16393 makes 76393 and ends the loop. Each piece is copied because its memory is
    // valid only until the next call.
    while (out.size() < limit) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) return nghttp2_error_code(static_cast<int>(n));
        if (n == 0) break;
        out.append(view(data, static_cast<std::size_t>(n)));
    }
    return {};
}

bool Http2Session::want_read() const { return nghttp2_session_want_read(session_.get()) != 0; }

bool Http2Session::want_write() const { return nghttp2_session_want_write(session_.get()) != 0; }

// Stream 0 stands for the connection. For a stream it no longer has nghttp2 answers -1, which
// becomes 0: nothing is owed.
std::size_t Http2Session::unreturned(std::int32_t stream_id) const {
    const std::int32_t n =
        stream_id == 0
            ? nghttp2_session_get_effective_recv_data_length(session_.get())
            : nghttp2_session_get_stream_effective_recv_data_length(session_.get(), stream_id);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A DATA byte counts against its stream and the connection, so each needs its own call. Giving
// back more than unreturned() enlarges the window: 12000 with 10000 unreturned adds 2000.
void Http2Session::reopen(std::int32_t stream_id, std::size_t bytes) {
    if (bytes > 0) {
        nghttp2_submit_window_update(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                     static_cast<std::int32_t>(bytes));
    }
}

// The full size, not what is left of it: a window of 65536 with 20000 unreturned leaves the client
// 45536.
std::size_t Http2Session::window(std::int32_t stream_id) const {
    const std::int32_t n =
        stream_id == 0
            ? nghttp2_session_get_effective_local_window_size(session_.get())
            : nghttp2_session_get_stream_effective_local_window_size(session_.get(), stream_id);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Takes the new total, not a difference. Growth queues a WINDOW_UPDATE; a smaller size sends
// nothing, since credit once given cannot be recalled.
void Http2Session::resize_window(std::int32_t stream_id, std::size_t size) {
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                          static_cast<std::int32_t>(size));
}

boost::system::error_code Http2Session::respond(std::int32_t stream_id,
                                                std::span<const nghttp2_nv> headers,
                                                ResponseSource* body) {
    // nghttp2 copies the provider and the headers but only borrows the body, which must live until
    // its EOF is read or the stream closes. Without a body, the HEADERS frame itself ends the
    // stream.
    nghttp2_data_provider provider{};
    provider.source.ptr = body;
    provider.read_callback = read_response_body;
    const int rv = nghttp2_submit_response(session_.get(), stream_id, headers.data(),
                                           headers.size(), body ? &provider : nullptr);
    if (rv != 0) return nghttp2_error_code(rv);
    return {};
}

void Http2Session::interim(std::int32_t stream_id, unsigned status,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
    const std::string code = std::to_string(status);
    std::vector<std::string> names;
    // The block points into these strings. If the vector reallocated, a short name stored inside
    // its string object would move and leave a dangling pointer.
    names.reserve(fields.size());
    auto nv = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> block{nv(":status", code)};
    for (const auto& [name, value] : fields) {
        // HTTP/2 allows only lowercase field names, so Link goes out as link.
        std::string& lower = names.emplace_back(name);
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
            return static_cast<char>(std::tolower(c));
        });
        block.push_back(nv(lower, value));
    }
    // nghttp2 copies the block; a stream that is already gone simply does not get it.
    nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream_id, nullptr, block.data(),
                           block.size(), nullptr);
}

// on_stream_close follows from within send_into(), once the frame is serialised, not from this
// call.
void Http2Session::reset(std::int32_t stream_id, std::uint32_t error_code) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
}

// Once this GOAWAY is sent, want_read() and want_write() are both false, even with streams still
// open.
void Http2Session::go_away(std::uint32_t error_code) {
    nghttp2_session_terminate_session(session_.get(), error_code);
}

// Streams up to the last one processed may still finish; the client learns that later ones were
// not taken.
void Http2Session::go_away_after_queued() {
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

// A stream nghttp2 no longer has gives -1 and so false: callers must track closed streams
// themselves, as the receiving() check in flow.cpp does.
bool Http2Session::remote_closed(std::int32_t stream_id) const {
    return nghttp2_session_get_stream_remote_close(session_.get(), stream_id) == 1;
}

}  // namespace bookdrop::http
