#include "runtime/suppressed_records.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "logging/log_budget.hpp"

namespace bookdrop {

namespace asio = boost::asio;

asio::awaitable<void> report_suppressed_records(Logging logging) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        for (const auto& [client, count] : log_budgets().take_reports()) {
            logging.warn("Suppressed " + std::to_string(count) + " Log Records From '" + client +
                         "'");
        }
    }
}

}  // namespace bookdrop
