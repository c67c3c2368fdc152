#include "http/h1/head_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

namespace bookdrop::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// A connection waiting for its next request holds what its first read prepared, so that read is
// small: most heads fit, and the body bytes behind the head are read straight into the body's
// chunk rather than copied there from here. A head that does not fit is read in larger pieces.
constexpr std::size_t first_read_size = 1024;
constexpr std::size_t read_size = 16 * 1024;

class HeadErrorCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "bookdrop.http1.head"; }
    std::string message(int value) const override {
        switch (static_cast<HeadError>(value)) {
            case HeadError::bare_line_feed:
                return "a line ends in a bare line feed";
        }
        return "unknown head error";
    }
};

// Everything buffered belongs to the unfinished head: Beast has not found its end yet.
bool holds_bare_line_feed(const beast::flat_buffer& buffer) {
    const auto bytes = buffer.data();
    const std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
    for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (at == 0 || text[at - 1] != '\r') return true;
    }
    return false;
}

}  // namespace

const boost::system::error_category& head_error_category() {
    static const HeadErrorCategory category;
    return category;
}

error_code make_error_code(HeadError e) { return {static_cast<int>(e), head_error_category()}; }

asio::awaitable<bool> wait_for_head(asio::ip::tcp::socket& socket, asio::steady_timer& deadline) {
    auto [order, readable, expired] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(asio::ip::tcp::socket::wait_read, asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 0;
}

asio::awaitable<error_code> read_head(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                      beast::http::request_parser<beast::http::buffer_body>& parser) {
    for (std::size_t want = first_read_size;; want = read_size) {
        if (buffer.size() > 0) {
            error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (!ec && parser.is_header_done()) co_return error_code{};
            if (ec && ec != beast::http::error::need_more) co_return ec;
            if (holds_bare_line_feed(buffer)) co_return HeadError::bare_line_feed;
        }
        if (buffer.size() >= buffer.max_size()) co_return beast::http::error::header_limit;
        const std::size_t room = std::min(want, buffer.max_size() - buffer.size());
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            co_return buffer.size() == 0 && !parser.got_some() ? beast::http::error::end_of_stream
                                                               : beast::http::error::partial_message;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

}  // namespace bookdrop::http
