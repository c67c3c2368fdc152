// Asks the Kavita server to scan the folder of a publication kind after an upload: plugin
// authentication, then scan-folder. Never fails towards its caller; the outcome is logged, on a
// copy of the caller's logging, since Kavita's answers are the service's own and the caller's
// later records must still be charged to its client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "logging/logging.hpp"

namespace bookdrop {

boost::asio::awaitable<void> trigger_library_scan(std::string folder, Logging logging);

}  // namespace bookdrop
