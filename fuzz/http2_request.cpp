// HTTP/2 connections with prior knowledge, from the frames on the socket to the files in the
// library. The input is what follows the client connection preface.
//
// Besides what every served connection must leave in the library (connection_harness.hpp), each
// upload body the handler read to its end is the payload of the DATA frames of one stream the
// client ended, in order and without padding: nothing lost, added or mixed between streams on the
// way through nghttp2, the stream's body buffer and the flow-control windows.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connection_harness.hpp"
#include "property.hpp"

using namespace bookdrop;
using fuzz::require;

namespace {

constexpr std::uint8_t data_frame = 0x0;
constexpr std::uint8_t headers_frame = 0x1;
constexpr std::uint8_t end_stream = 0x1;
constexpr std::uint8_t padded = 0x8;

// The body of every stream that the client ended.
std::vector<std::string> ended_bodies(std::string_view frames) {
    std::map<std::uint32_t, std::string> bodies;
    std::set<std::uint32_t> ended;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frames[i]); };
    while (frames.size() >= 9) {
        const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
        const std::uint8_t type = byte(3);
        const std::uint8_t flags = byte(4);
        const std::uint32_t stream =
            ((std::uint32_t{byte(5)} & 0x7F) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
        if (frames.size() - 9 < length) break;
        std::string_view payload = frames.substr(9, length);
        frames.remove_prefix(9 + length);
        if (ended.contains(stream)) continue;
        if (type == data_frame) {
            if (flags & padded) {
                // Fatal for a stream still open; skipped unread on one already reset.
                if (payload.empty() || static_cast<std::uint8_t>(payload[0]) >= payload.size()) {
                    continue;
                }
                payload =
                    payload.substr(1, payload.size() - 1 - static_cast<std::uint8_t>(payload[0]));
            }
            bodies[stream].append(payload);
        }
        if ((type == data_frame || type == headers_frame) && (flags & end_stream)) {
            ended.insert(stream);
        }
    }
    std::vector<std::string> result;
    for (const std::uint32_t stream : ended) result.push_back(bodies[stream]);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frames(reinterpret_cast<const char*>(data), size);
    std::string input(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
    input += frames;
    static fuzz::ConnectionHarness harness;
    const auto handled = harness.serve(input);
    harness.check_library(handled);

    const auto bodies = ended_bodies(frames);
    for (const auto& upload : handled) {
        if (!upload.body_complete) continue;
        require(std::find(bodies.begin(), bodies.end(), upload.body) != bodies.end(),
                "an upload's body is the DATA of one stream the client ended", upload.body);
    }
    return 0;
}
