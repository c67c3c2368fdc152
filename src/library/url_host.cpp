#include "library/url_host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace bookdrop {
namespace {

using HostResult = boost::system::result<std::string, std::string>;

HostResult refused(std::string_view reason) {
    return HostResult(boost::system::in_place_error, reason);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t number = 0;
    for (const char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        // Anything past 2^32 fails later; stop growing so it cannot wrap.
        if (number <= 0xFFFFFFFFull) number = number * radix + static_cast<unsigned>(digit);
    }
    return number;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           last.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

HostResult parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return refused("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return refused("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return refused("invalid IPv4 address");
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return refused("invalid IPv4 address");
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return HostResult(boost::system::in_place_value, std::move(out));
}

HostResult parse_ipv6(std::string_view input) {
    const auto failure = [] { return refused("invalid IPv6 address"); };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t at = 0;
    const auto c = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto end = [&] { return at >= input.size(); };
    if (c(at) == ':') {
        if (c(at + 1) != ':') return failure();
        at += 2;
        compress = ++piece;
    }
    while (!end()) {
        if (piece == 8) return failure();
        if (c(at) == ':') {
            if (compress) return failure();
            ++at;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && hex_value(c(at)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(c(at)));
            ++at;
            ++length;
        }
        if (c(at) == '.') {
            if (length == 0 || piece > 6) return failure();
            at -= length;
            int numbers_seen = 0;
            while (!end()) {
                if (numbers_seen > 0) {
                    if (c(at) != '.' || numbers_seen >= 4) return failure();
                    ++at;
                }
                if (!is_digit(c(at))) return failure();
                std::optional<unsigned> part;
                while (!end() && is_digit(c(at))) {
                    const unsigned digit = static_cast<unsigned>(c(at) - '0');
                    if (part == 0u) return failure();
                    part = part ? *part * 10 + digit : digit;
                    if (*part > 255) return failure();
                    ++at;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                if (++numbers_seen % 2 == 0) ++piece;
            }
            if (numbers_seen != 4) return failure();
            break;
        }
        if (c(at) == ':') {
            ++at;
            if (end()) return failure();
        } else if (!end()) {
            return failure();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure();
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> run_start;
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (run_start && i == *run_start) {
            out += i == 0 ? "::" : ":";
            i += run_length - 1;
            continue;
        }
        std::string digits;
        for (unsigned v = address[i]; v != 0 || digits.empty(); v /= 16)
            digits.insert(digits.begin(), hex[v % 16]);
        out += digits;
        if (i != 7) out += ':';
    }
    return HostResult(boost::system::in_place_value, out + "]");
}

bool forbidden_in_domain(unsigned char c) {
    static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    return c <= 0x1F || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

HostResult parse_url_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return refused("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
            hex_value(input[i + 2]) >= 0) {
            domain += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            domain += input[i];
        }
    }
    for (char& c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            return refused("international host names must be written in their xn-- form");
        if (forbidden_in_domain(byte)) return refused("invalid host name character");
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (domain.empty()) return refused("empty host");
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return HostResult(boost::system::in_place_value, std::move(domain));
}

}  // namespace bookdrop
