#include "library/trigger_library_scan.hpp"

namespace bookdrop {

boost::asio::awaitable<void> trigger_library_scan(std::string, Logging&) { co_return; }

}  // namespace bookdrop
