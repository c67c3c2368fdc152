// Who a request comes from, for the shares each client gets and for the log. A connection's peer
// is the client, unless the peer is a proxy the operator trusts (by default one on the same
// machine, as the README's nginx and Caddy set-ups are): then the client is the last address that
// proxy appended to X-Forwarded-For, the one nginx's realip module takes. The same header from any
// other peer changes nothing, so a client cannot pose as another.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace bookdrop::http {

class TrustedProxies {
  public:
    // 127.0.0.0/8 and ::1.
    static TrustedProxies loopback();

    // "none", or addresses and CIDR ranges ("10.0.0.0/8", "fd00::/8") separated by commas or
    // spaces. The error names the item that is neither.
    static boost::system::result<TrustedProxies, std::string> parse(std::string_view text);

    bool trusts(const boost::asio::ip::address& peer) const;

  private:
    struct Range {
        boost::asio::ip::address base;
        unsigned prefix;
    };
    std::vector<Range> ranges_;
};

// `peer` is the connection's address as text; the result is an address as text in the same form
// (IPv4 as such, never IPv4-mapped), or `peer` itself when it is not to be looked behind.
std::string client_address(std::string_view peer, const Headers& headers,
                           const TrustedProxies& trusted);

}  // namespace bookdrop::http
