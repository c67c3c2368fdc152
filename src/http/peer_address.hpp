// The address of a connection's client as the log names it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace bookdrop::http {

// The listener takes both families on one IPv6 socket; an IPv4 client is shown as IPv4.
inline std::string peer_address(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto address = socket.remote_endpoint(ec).address();
    if (ec) return "unknown";
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .to_string();
    }
    return address.to_string();
}

}  // namespace bookdrop::http
