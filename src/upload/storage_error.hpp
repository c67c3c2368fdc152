// How storing a request body failed, in the terms its answer needs.
#pragma once

#include <string>

namespace bookdrop {

struct StorageError {
    enum class Stage {
        // The target folder was missing and could not be made; nothing was read or written.
        folder,
        // Creating, filling or moving the file failed.
        file,
        // The body's framing is broken: the client's error.
        malformed_body,
        // The client left before its body ended, or the request was abandoned.
        client_left,
        // No body bytes arrived within the idle limit.
        body_idle,
        // The whole body arrived but does not match a digest its sender gave; the description
        // says which and both values.
        digest,
    };
    Stage stage;
    std::string description;
};

}  // namespace bookdrop
