// Ends the process on SIGTERM or SIGINT as their default action would (at once, uploads in
// progress cut off, the signal as the exit status), after `before_exit` has removed what must not
// outlive the process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>

namespace bookdrop {

void end_on_termination(boost::asio::io_context& context, std::function<void()> before_exit);

}  // namespace bookdrop
