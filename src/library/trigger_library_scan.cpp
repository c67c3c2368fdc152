#include "library/trigger_library_scan.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "config/setting.hpp"
#include "library/charset.hpp"
#include "library/http_client.hpp"
#include "library/kavita_url.hpp"
#include "library/library_scan_body.hpp"
#include "library/plugin_auth_response.hpp"
#include "logging/front_end.hpp"

namespace bookdrop {
namespace {

constexpr std::string_view scan_failure = "Error Triggering Library Scan: ";

// An abandoned upload stops the trigger at its wait, silently.
boost::asio::awaitable<bool> abandoned() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// The token of a plugin authentication, or nothing when there is none to be had. Only the
// failures after an answer arrived are logged, without the URL: its query holds the key.
boost::asio::awaitable<std::optional<std::string>> authenticate(HttpClient& client,
                                                                const std::string& base,
                                                                const std::string& key,
                                                                Logging& logging) {
    Redaction redaction({key});
    auto url = authentication_url(base, key);
    if (!url) {
        front_end::platform(LogLevel::Debug, "bookdrop::client",
                            "authentication URL unusable: " + redaction.apply(url.error()));
        co_return std::nullopt;
    }
    redaction.add_encoded(url->password);
    redaction.add(url->href());
    redaction.add(url->without_fragment());
    if (url->query) redaction.add(*url->query);
    if (url->fragment) redaction.add(*url->fragment);
    const HttpRequest request{std::move(*url), {}, {}, true, true, redaction};

    auto reply = co_await client.post(request);
    if (co_await abandoned()) co_return std::nullopt;
    if (!reply) {
        if (reply.error().answered()) {
            logging.error("Unable to Read Authentication Reply: " + reply.error().description());
        }
        co_return std::nullopt;
    }
    auto record = read_plugin_auth_response(decode_body(reply->body, reply->content_type));
    if (!record) {
        logging.error("Invalid Authentication Reply: " + redaction.apply(record.error()));
        co_return std::nullopt;
    }
    co_return std::move(record->token);
}

}  // namespace

boost::asio::awaitable<void> trigger_library_scan(std::string folder, Logging logging) {
    // What Kavita answers is the operator's business, whichever client caused the scan: it never
    // draws from that client's log budget.
    logging.attribute_to({});
    auto client = HttpClient::create(co_await boost::asio::this_coro::executor);
    if (!client) {
        logging.error("Unable to Create HTTP Client: " + client.error());
        co_return;
    }
    const auto base = lookup_setting("KAVITA_URL");
    if (!base) {
        logging.error("KAVITA_URL needs to be set in the .env file");
        co_return;
    }
    const auto key = lookup_setting("KAVITA_API_KEY");
    if (!key) {
        logging.error("KAVITA_API_KEY needs to be set in the .env file");
        co_return;
    }

    const auto token = co_await authenticate(*client, *base, *key, logging);
    if (!token) co_return;

    Redaction redaction({*key});
    auto url = scan_url(*base);
    if (url) redaction.add_encoded(url->password);
    if (!url) {
        const ClientError error{ClientError::Kind::Builder, scan_url_text(*base), url.error()};
        logging.error(std::string(scan_failure) + redaction.apply(error.description()));
        co_return;
    }
    const std::string shown_url = url->href();
    // Kavita binds the body as JSON only when it is declared as such; without the header the
    // scan is refused with 415.
    const HttpRequest request{std::move(*url),
                              {{"authorization", *token}, {"content-type", "application/json"}},
                              write_library_scan_body(LibraryScanBody{std::move(folder), *key}),
                              false,
                              false,
                              redaction};

    const auto answer = co_await client->post(request);
    if (co_await abandoned()) co_return;
    if (!answer) {
        logging.error(std::string(scan_failure) + answer.error().description());
        co_return;
    }
    if (answer->status >= 200 && answer->status < 300) {
        logging.info("Scan Triggered");
        co_return;
    }
    const ClientError error{ClientError::Kind::Status, shown_url, {}, answer->status};
    logging.error(std::string(scan_failure) + redaction.apply(error.description()));
}

}  // namespace bookdrop
