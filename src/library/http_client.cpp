#include "library/http_client.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "config/setting.hpp"
#include "logging/front_end.hpp"

namespace bookdrop {
namespace {

constexpr std::string_view debug_target = "bookdrop::client";
constexpr long connect_timeout_ms = 10'000;
constexpr long request_timeout_ms = 30'000;
constexpr long max_redirects = 9;
// Kavita's authentication reply is about a kilobyte; a body beyond this is not one.
constexpr std::size_t max_body_size = 1 << 20;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks of one transfer share with post().
struct Transfer {
    const HttpRequest& request;
    std::string body;
    long head_status = 0;
    bool answered = false;
    bool stopped_at_head = false;
    bool too_large = false;
};

bool final_status(long status) { return status >= 200 && (status < 300 || status >= 400); }

// Also marks the end of the final answer's head: 1xx heads come before it, and a 3xx head is
// final only if libcurl does not follow it, which shows when its body arrives.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        long status = 0;
        for (auto at = space + 1; space != std::string_view::npos && at < line.size() &&
                                  line[at] >= '0' && line[at] <= '9';
             ++at) {
            status = status * 10 + (line[at] - '0');
        }
        transfer.head_status = status;
    } else if ((line == "\r\n" || line == "\n") && final_status(transfer.head_status)) {
        transfer.answered = true;
        if (!transfer.request.read_body) {
            transfer.stopped_at_head = true;
            return 0;
        }
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.answered = true;
    if (!transfer.request.read_body) {
        transfer.stopped_at_head = true;
        return 0;
    }
    if (transfer.body.size() + size * count > max_body_size) {
        transfer.too_large = true;
        return 0;
    }
    try {
        transfer.body.append(data, size * count);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size * count;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    // Only libcurl's own remarks: headers and bodies carry the key and the token.
    if (type != CURLINFO_TEXT) return 0;
    std::string_view text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto& transfer = *static_cast<Transfer*>(user);
    try {
        front_end::platform(LogLevel::Debug, debug_target,
                            transfer.request.redaction.apply(std::string(text)));
    } catch (const std::bad_alloc&) {
        // A lost debug record is no reason to fail the transfer.
    }
    return 0;
}

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool has_header(const HttpRequest& request, std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
        return std::equal(header.first.begin(), header.first.end(), name.begin(), name.end(),
                          [](char a, char b) { return (a | 0x20) == (b | 0x20); });
    });
}

// libcurl reads every proxy variable except upper-case HTTP_PROXY (a CGI program could not tell
// it from a request's Proxy header); a daemon's environment is its own, so honour it too.
void choose_proxy(CURL* handle, const HttpUrl& url) {
    std::optional<std::string> proxy;
    if (url.scheme == "http" && !lookup_setting("http_proxy")) {
        if (auto upper = lookup_setting("HTTP_PROXY"); upper && !upper->empty()) proxy = *upper;
    }
    std::optional<std::string> no_proxy;
    if (auto lower = lookup_setting("no_proxy")) {
        no_proxy = *lower;
    } else if (auto upper = lookup_setting("NO_PROXY")) {
        no_proxy = *upper;
    }
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy && no_proxy ? no_proxy->c_str() : nullptr);
}

CURLcode global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

ClientError failure(const HttpRequest& request, ClientError::Kind kind, std::string detail) {
    ClientError error{kind, std::nullopt, request.redaction.apply(std::move(detail))};
    if (!request.secret_url) error.url = request.url.href();
    if (front_end::enabled(LogLevel::Debug)) {
        front_end::platform(LogLevel::Debug, debug_target,
                            "request failed: " + error.description());
    }
    return error;
}

ClientError::Kind failure_kind(CURLcode code, bool answered) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ClientError::Kind::Builder;
        case CURLE_TOO_MANY_REDIRECTS:
            return ClientError::Kind::Redirect;
        default:
            return answered ? ClientError::Kind::Body : ClientError::Kind::Request;
    }
}

}  // namespace

boost::system::result<HttpClient, std::string> HttpClient::create(
    boost::asio::any_io_executor executor) {
    if (const CURLcode code = global_init(); code != CURLE_OK)
        return std::string(curl_easy_strerror(code));
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return std::string("libcurl could not create a transfer handle");
    HttpClient client(handle, CurlDriver(std::move(executor)));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The URL parser has already resolved dot segments; libcurl must not touch the path again.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    // A proxy tunnel's own "200 Connection established" is not the server's answer.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    if (front_end::enabled(LogLevel::Debug)) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    }
    return client;
}

boost::asio::awaitable<HttpResult> HttpClient::post(const HttpRequest& request) {
    CURL* handle = handle_.get();
    HeaderList headers;
    const auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_value(value)) {
            co_return failure(request, ClientError::Kind::Builder,
                              "invalid value for header '" + name + "'");
        }
        // "name:" alone would tell libcurl to drop the header; "name;" sends it empty.
        if (!add(value.empty() ? name + ";" : name + ": " + value)) {
            co_return failure(request, ClientError::Kind::Builder, "out of memory");
        }
    }
    // Without these, libcurl would add "Expect: 100-continue" to large bodies and a form content
    // type to every POST.
    if (!add("Expect:") || (!has_header(request, "content-type") && !add("Content-Type:"))) {
        co_return failure(request, ClientError::Kind::Builder, "out of memory");
    }

    Transfer transfer{request, {}, 0, false, false, false};
    char errors[CURL_ERROR_SIZE] = {};
    const std::string url = request.url.without_fragment();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
    choose_proxy(handle, request.url);

    const std::optional<CURLcode> finished = co_await driver_.perform(handle);

    // Nothing of this call may be reached through the handle once it returns.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

    if (!finished) co_return failure(request, ClientError::Kind::Request, "abandoned");
    const CURLcode code = *finished;
    if (code == CURLE_OK || transfer.stopped_at_head) {
        HttpResponse response;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        char* content_type = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
            content_type) {
            response.content_type = content_type;
        }
        response.body = std::move(transfer.body);
        co_return response;
    }
    if (transfer.too_large) {
        co_return failure(request, ClientError::Kind::Body, "the body is larger than 1 MiB");
    }
    co_return failure(request, failure_kind(code, transfer.answered),
                      errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(code)));
}

}  // namespace bookdrop
