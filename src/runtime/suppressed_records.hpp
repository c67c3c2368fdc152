// Reports what the clients' log budgets held back: once a second, one warning per client whose
// count is due, "Suppressed N Log Records From '<client>'". The warnings are the service's own and
// draw from no budget.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "logging/logging.hpp"

namespace bookdrop {

// Runs until the process ends.
boost::asio::awaitable<void> report_suppressed_records(Logging logging);

}  // namespace bookdrop
