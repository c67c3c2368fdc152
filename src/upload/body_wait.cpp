#include "upload/body_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "http/body/body_error.hpp"

namespace bookdrop {

namespace asio = boost::asio;

asio::awaitable<boost::system::result<std::string_view>> next_chunk_within(
    http::RequestBody& body, asio::steady_timer& idle, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (body.data_ready()) co_return co_await body.next_chunk();
    idle.expires_after(limit);
    auto outcome = co_await (body.next_chunk() ||
                             idle.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::move(outcome));
}

StorageError::Stage stage_of_body_failure(const boost::system::error_code& ec) {
    if (ec == asio::error::timed_out || http::is_idle_body(ec)) return StorageError::Stage::body_idle;
    if (http::is_malformed_body(ec)) return StorageError::Stage::malformed_body;
    return StorageError::Stage::client_left;
}

}  // namespace bookdrop
