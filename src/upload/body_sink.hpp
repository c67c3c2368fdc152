// Where the body pump puts a request body: a file that takes the body's chunks in order. Its
// calls run on a pool thread, one at a time, never beside each other.
#pragma once

#include <boost/system/error_code.hpp>
#include <stop_token>
#include <string_view>

namespace bookdrop {

class BodySink {
  public:
    virtual ~BodySink() = default;

    // The chunk is valid until the call returns. An error ends the body's storing; so does a stop
    // request, which a write sees before it starts.
    virtual boost::system::error_code write(std::string_view chunk, const std::stop_token& stop) = 0;

    // After the last chunk, once the whole body has arrived and matches its digests.
    virtual boost::system::error_code finish() = 0;
};

}  // namespace bookdrop
