// HTTP/1.x requests on one connection, from the bytes on the socket to the files in the library.
//
// Besides what every served connection must leave in the library (connection_harness.hpp), each
// upload body the handler read to its end is the body that Beast, parsing the same bytes in one
// piece, finds in the upload request at that place on the connection: nothing lost, added or
// moved between requests by reading the body in chunks straight off the socket.
#include <nghttp2/nghttp2.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection_harness.hpp"
#include "http/router.hpp"
#include "property.hpp"

using namespace bookdrop;
namespace beast = boost::beast;
using fuzz::require;

namespace {

struct ParsedUpload {
    std::string target;
    std::string body;
};

// The uploads among the complete requests at the start of the connection, as long as each lets it
// go on.
std::vector<ParsedUpload> uploads_in(std::string_view bytes) {
    std::vector<ParsedUpload> uploads;
    for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        parser.header_limit(64 * 1024);
        // A complete body fits in what is left of the bytes; no larger Content-Length is
        // reserved up front.
        parser.body_limit(bytes.size());
        parser.eager(true);
        boost::system::error_code ec;
        while (!parser.is_done()) {
            const std::size_t used =
                parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
            bytes.remove_prefix(used);
            if (ec || used == 0) return uploads;
        }
        const auto& request = parser.get();
        if (request.method_string() == "POST" && http::path_of(request.target()) == "/upload") {
            uploads.push_back({std::string(request.target()), request.body()});
        }
        if (!parser.keep_alive()) return uploads;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // That would be an HTTP/2 connection, which has a target of its own.
    if (input.starts_with(std::string_view(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN))) {
        return -1;
    }
    static fuzz::ConnectionHarness harness;
    const auto handled = harness.serve(input);
    harness.check_library(handled);

    const auto parsed = uploads_in(input);
    for (std::size_t i = 0; i < handled.size(); ++i) {
        if (!handled[i].body_complete) continue;
        require(i < parsed.size() && handled[i].target == parsed[i].target &&
                    handled[i].body == parsed[i].body,
                "an upload's body is the one its request frames", handled[i].body);
    }
    return 0;
}
