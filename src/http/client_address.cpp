/*
 * Works out which address a request counts as coming from: the socket's peer or, when that peer is
 * a trusted proxy, the last address in X-Forwarded-For. TrustedProxies holds the ranges, built by
 * parse() or loopback(), and client_address() asks trusts() about the peer before it looks at the
 * header at all. Parsed ranges, peers and forwarded entries are all unmapped first, so an IPv4
 * address and its IPv4-mapped form match the same ranges. When no usable forwarded address is
 * found, the peer's text is returned as given.
 */
#include "http/client_address.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <optional>

namespace bookdrop::http {

namespace asio = boost::asio;

namespace {

// An IPv4-mapped IPv6 address is its IPv4 address: one client, one share, whichever socket
// family carried it.
asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Takes the error_code overload, so malformed text from a header or setting gives nullopt instead
// of an exception.
std::optional<asio::ip::address> address_of(std::string_view text) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return unmapped(address);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Compares the leading `bits` bits, a byte at a time. For a /12 the first byte is compared whole
// (mask 0xFF) and the second under 0xF0, then no bits are left. With 0 bits the loop never runs
// and everything matches.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned bits) {
    for (std::size_t i = 0; i < N && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// The last element of the last X-Forwarded-For line: what the nearest proxy appended.
std::optional<std::string_view> last_forwarded(const Headers& headers) {
    std::optional<std::string_view> last;
    for (const auto& [name, value] : headers.fields()) {
        if (!boost::beast::iequals(name, "X-Forwarded-For")) continue;
        const std::string_view line = value;
        const auto comma = line.rfind(',');
        // Each later line replaces the earlier result. A line ending in a comma gives an empty
        // element, which is not an address, so client_address() falls back to the peer.
        last = trimmed(comma == std::string_view::npos ? line : line.substr(comma + 1));
    }
    return last;
}

}  // namespace

TrustedProxies TrustedProxies::loopback() {
    TrustedProxies proxies;
    proxies.ranges_.push_back({asio::ip::make_address("127.0.0.0"), 8});
    proxies.ranges_.push_back({asio::ip::make_address("::1"), 128});
    return proxies;
}

boost::system::result<TrustedProxies, std::string> TrustedProxies::parse(std::string_view text) {
    TrustedProxies proxies;
    // Only "none" on its own gives an empty list; among other items it is rejected as an address.
    if (trimmed(text) == "none") return proxies;
    while (!text.empty()) {
        const auto end = text.find_first_of(", \t");
        const std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A comma followed by a space yields an empty item between them, which is skipped.
        if (item.empty()) continue;
        const auto slash = item.find('/');
        const auto base = address_of(item.substr(0, slash));
        if (!base) return "'" + std::string(item) + "' is not an address or CIDR range";
        // The width follows the unmapped base, so a range written in IPv4-mapped form takes a
        // prefix of at most 32.
        const unsigned width = base->is_v4() ? 32 : 128;
        unsigned prefix = width;
        if (slash != std::string_view::npos) {
            const std::string_view digits = item.substr(slash + 1);
            const auto [end_of_number, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            if (digits.empty() || ec != std::errc() ||
                end_of_number != digits.data() + digits.size() || prefix > width) {
                return "'" + std::string(item) + "' is not an address or CIDR range";
            }
        }
        proxies.ranges_.push_back({*base, prefix});
    }
    if (proxies.ranges_.empty()) return std::string("no address given (\"none\" trusts no proxy)");
    return proxies;
}

bool TrustedProxies::trusts(const asio::ip::address& peer) const {
    const auto address = unmapped(peer);
    for (const auto& range : ranges_) {
        // Families are checked first because to_v4() and to_v6() throw on an address of the other
        // kind.
        if (address.is_v4() && range.base.is_v4() &&
            same_prefix(address.to_v4().to_bytes(), range.base.to_v4().to_bytes(), range.prefix)) {
            return true;
        }
        if (address.is_v6() && range.base.is_v6() &&
            same_prefix(address.to_v6().to_bytes(), range.base.to_v6().to_bytes(), range.prefix)) {
            return true;
        }
    }
    return false;
}

std::string client_address(std::string_view peer, const Headers& headers,
                           const TrustedProxies& trusted) {
    const auto peer_address = address_of(peer);
    // A header from an untrusted peer is ignored, since any client can send one.
    if (!peer_address || !trusted.trusts(*peer_address)) return std::string(peer);
    const auto forwarded = last_forwarded(headers);
    if (!forwarded) return std::string(peer);
    const auto client = address_of(*forwarded);
    // A proxy that appends something else (a name, "unknown") leaves the proxy as the client.
    if (!client) return std::string(peer);
    // Printed from the parsed address, so different spellings of one address give the same string.
    return client->to_string();
}

}  // namespace bookdrop::http
