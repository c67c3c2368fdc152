/*
 * Decides from a parsed HTTP/1.x head whether the request may be served, and turns its target into
 * the path form that requests carry. The connection calls refuse_head before it builds the body
 * reader or the request, and a returned Response is sent in place of dispatching. Framing is
 * checked first, then the host, then the target, and the first failure is the answer. origin_form
 * runs only on a head that passed. Nothing here keeps state, and the helpers work on views into
 * the caller's fields and target.
 */
#include "http/h1/head_check.hpp"

#include <boost/beast/core/string.hpp>
#include <vector>

namespace bookdrop::http {

namespace beast = boost::beast;
using beast::http::field;

namespace {

bool is_tchar(char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
}

// Empty text is no token, so a caller that tolerates empty list elements must skip them before
// asking.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

// Strips spaces and tabs only. Text made of nothing else gives an empty view, which also keeps the
// subtraction below from running on npos.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The codings of every Transfer-Encoding field, in order, as one list (RFC 9110 §5.3). Empty
// elements are allowed and skipped; an element that is not a coding name (parameters are not
// used by any coding a server must know, so they count as malformed here) empties the result.
std::optional<std::vector<std::string_view>> transfer_codings(const beast::http::fields& fields) {
    // These views point into the field values, so they are good only while `fields` is unchanged.
    std::vector<std::string_view> codings;
    const auto [first, last] = fields.equal_range(field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->value();
        for (;;) {
            const auto comma = rest.find(',');
            // Without a comma the count is npos, so the element is all that remains.
            const std::string_view element = trim(rest.substr(0, comma));
            if (!element.empty()) {
                if (!is_token(element)) return std::nullopt;
                codings.push_back(element);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings;
}

std::optional<Response> refuse_framing(const beast::http::fields& fields) {
    if (fields.find(field::transfer_encoding) == fields.end()) return std::nullopt;
    const auto codings = transfer_codings(fields);
    // The header is present here, so an empty list means it named no coding, as with a value of
    // ",", and is refused like a malformed one.
    if (!codings || codings->empty()) {
        return Response::text(400, "Malformed Transfer-Encoding");
    }
    std::size_t chunked = 0;
    for (const auto coding : *codings) chunked += beast::iequals(coding, "chunked") ? 1 : 0;
    // Without chunked last the body has no end a server can find (RFC 9112 §6.3).
    if (chunked != 1 || !beast::iequals(codings->back(), "chunked")) {
        return Response::text(400, "Transfer-Encoding Must End With chunked Once");
    }
    // Here chunked is known to be last and single, so any further coding stands before it: "gzip,
    // chunked" gets 501 naming gzip, while "chunked, gzip" already got 400 above.
    if (codings->size() > 1) {
        return Response::text(501, "Transfer-Encoding '" + std::string(codings->front()) +
                                       "' Not Implemented");
    }
    return std::nullopt;
}

bool is_host_char(char c) {
    static constexpr std::string_view extra = "-._~%!$&'()*+,;=";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
}

// Empty text passes, so "example.com:" is a valid host; the number's range is not checked.
bool is_port(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// uri-host [ ":" port ] (RFC 9112 §3.2, RFC 3986 §3.2.2); empty is allowed.
bool is_valid_host(std::string_view host) {
    // Colons inside the brackets belong to the address, so the port is sought only after them:
    // "[::1]:8080" checks "::1", then leaves ":8080".
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        for (char c : host.substr(1, close - 1)) {
            if (!is_host_char(c) && c != ':') return false;
        }
        host.remove_prefix(close + 1);
        return host.empty() || (host.front() == ':' && is_port(host.substr(1)));
    }
    const auto colon = host.find(':');
    for (char c : host.substr(0, colon)) {
        if (!is_host_char(c)) return false;
    }
    return colon == std::string_view::npos || is_port(host.substr(colon + 1));
}

std::optional<Response> refuse_host(const beast::http::fields& fields, unsigned version) {
    const auto hosts = fields.equal_range(field::host);
    const auto count = std::distance(hosts.first, hosts.second);
    // Only versions below 1.1 may omit Host; a repeated one is refused in every version.
    if (count == 0 && version < 11) return std::nullopt;
    if (count != 1) return Response::text(400, "Exactly One Host Header Required");
    if (!is_valid_host(hosts.first->value())) return Response::text(400, "Invalid Host Header");
    return std::nullopt;
}

std::string_view scheme_of(std::string_view target) {
    const auto colon = target.find("://");
    if (colon == std::string_view::npos) return {};
    const std::string_view scheme = target.substr(0, colon);
    if (beast::iequals(scheme, "http") || beast::iequals(scheme, "https")) return scheme;
    return {};
}

}  // namespace

std::optional<Response> refuse_head(const beast::http::fields& fields, unsigned version,
                                    std::string_view target) {
    if (auto refusal = refuse_framing(fields)) return refusal;
    if (auto refusal = refuse_host(fields, version)) return refusal;
    // A fragment is the client's own business and never part of a request target.
    if (target.find('#') != std::string_view::npos) {
        return Response::text(400, "Invalid Request Target");
    }
    return std::nullopt;
}

std::string origin_form(std::string_view target) {
    const std::string_view scheme = scheme_of(target);
    if (scheme.empty()) return std::string(target);
    std::string_view rest = target.substr(scheme.size() + 3);
    const auto path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    rest.remove_prefix(path);
    return rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
}

}  // namespace bookdrop::http
