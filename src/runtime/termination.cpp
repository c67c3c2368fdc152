#include "runtime/termination.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>

namespace bookdrop {

void end_on_termination(boost::asio::io_context& context, std::function<void()> before_exit) {
    // Lives as long as the process: the handler may run at any moment of serving.
    auto* signals = new boost::asio::signal_set(context, SIGTERM, SIGINT);
    signals->async_wait([before_exit = std::move(before_exit)](const boost::system::error_code& ec,
                                                               int signal_number) {
        if (ec) return;
        before_exit();
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    });
}

}  // namespace bookdrop
