// The HTTP client of the Kavita calls: one libcurl easy handle and its own multi handle, driven by
// the event loop (library/curl_driver.hpp), so that the requests of one trigger may share a
// kept-alive connection, none survives the client, and no thread waits for the server.
//
// Every request sends "accept: */*" and no user-agent or expect header, follows at most nine
// redirects, verifies certificates and host names against the system trust store, takes proxies
// from the usual environment variables (upper-case HTTP_PROXY included, which libcurl alone
// ignores), gives up connecting after 10 s and the whole exchange after 30 s. At Debug level,
// libcurl's own account of each transfer goes to the front end as target "bookdrop::client",
// with the request's secrets redacted.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/client_error.hpp"
#include "library/curl_driver.hpp"
#include "library/http_url.hpp"
#include "library/redaction.hpp"

namespace bookdrop {

struct HttpRequest {
    HttpUrl url;
    // Name and value; an empty value is sent as an empty header.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Off: the exchange ends as soon as the head of the final answer is in.
    bool read_body = true;
    // On: failures do not name the URL, and the URL is redacted from debug records.
    bool secret_url = false;
    // Texts kept out of every debug record and error detail.
    Redaction redaction;
};

struct HttpResponse {
    long status = 0;
    std::string content_type;
    std::string body;
};

using HttpResult = boost::system::result<HttpResponse, ClientError>;

class HttpClient {
  public:
    // Fails, with libcurl's reason, when libcurl or its TLS library cannot be set up. Everything
    // of the client runs on executor, which must run one of its handlers at a time (a strand).
    static boost::system::result<HttpClient, std::string> create(
        boost::asio::any_io_executor executor);

    // A POST, finished when the answer is in or the request has failed. Cancelling the wait
    // stops the request at once ("abandoned").
    boost::asio::awaitable<HttpResult> post(const HttpRequest& request);

  private:
    struct HandleDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    HttpClient(CURL* handle, CurlDriver driver) : driver_(std::move(driver)), handle_(handle) {}

    // Declared first so the handle, which it lets go of after each request, is cleaned up first.
    CurlDriver driver_;
    std::unique_ptr<CURL, HandleDeleter> handle_;
};

}  // namespace bookdrop
