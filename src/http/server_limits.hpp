// Every time limit of the HTTP layer, and the answers a connection may hold, in one place: the
// listener takes them from main and hands them to each connection, tests shorten them. Each limit
// bounds one wait for the client to make progress, in one direction, as Beast's expires_after
// bounds each read and write: a client that stops, whatever it stops in, is sent away.
#pragma once

#include <chrono>
#include <cstddef>

namespace bookdrop::http {

struct ServerLimits {
    using Duration = std::chrono::steady_clock::duration;

    // To send a request head, counted from the moment the connection is idle (HTTP/1.x: just
    // opened, or its previous answer written; HTTP/2: no stream open and no frame received), and
    // over HTTP/2 also from the first frame of a stream's head.
    Duration head = std::chrono::seconds(60);
    // For the first byte of a request body, counted from the handler's first wait for it (for an
    // upload, at once after the head): a client that sends heads and no body holds a stream and
    // its task for nothing, and is sent away long before one that has begun and then stalls.
    Duration body_start = std::chrono::seconds(60);
    // Between two bytes of a request body its handler waits for (HTTP/2: DATA of the stream).
    // Long, since a client on a poor link may stall and go on, but not endless: a client gone
    // without closing holds an upload slot, a file and its body's buffer.
    Duration body_idle = std::chrono::minutes(10);
    // For an answer to make progress: a write that moves no byte (HTTP/1.1, or an HTTP/2
    // connection's writes), or an HTTP/2 answer none of whose bytes leave, a zero window
    // included.
    Duration send = std::chrono::seconds(60);
    // After our GOAWAY: a client that has not taken it by then is not reading at all.
    Duration goaway_grace = std::chrono::seconds(1);
    // A refused HTTP/1.1 request: how long the client's further bytes are read and dropped so
    // that it sees the answer rather than a reset (nginx's lingering close).
    Duration linger = std::chrono::seconds(5);
    // What one HTTP/2 connection may hold of answers not yet sent (their heads and the bodies
    // they own): a client that never reads them gets its further requests refused rather than
    // growing the server's memory by a stream's answer at a time.
    std::size_t unsent_answers = 256 * 1024;
};

// The defaults, with the body start, body idle and send limits taken from the settings
// BODY_START_TIMEOUT, BODY_IDLE_TIMEOUT and SEND_TIMEOUT (whole seconds) where set. Throws
// StartupError for any other value.
ServerLimits server_limits_from_settings();

}  // namespace bookdrop::http
