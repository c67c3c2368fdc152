// One socket operation bounded in time, as Beast's tcp_stream bounds each read and write with
// expires_after: the operation is cancelled once `limit` has passed without it completing.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <tuple>
#include <utility>

namespace bookdrop::http {

// `operation` is a deferred asynchronous operation whose first result is an error_code; its
// error, or `expired` when the time ran out first. A group of two deferred operations rather
// than `||`, which would start a coroutine frame for each side.
template <class Operation>
boost::asio::awaitable<boost::system::error_code> within_limit(
    boost::asio::steady_timer& timer, std::chrono::steady_clock::duration limit,
    Operation operation, boost::system::error_code expired) {
    namespace asio = boost::asio;
    timer.expires_after(limit);
    auto outcome = co_await asio::experimental::make_parallel_group(
                       std::move(operation), timer.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(outcome)[0] == 1) co_return expired;
    co_return std::get<1>(outcome);
}

}  // namespace bookdrop::http
