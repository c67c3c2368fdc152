// The HTTP client of the Kavita calls: one libcurl easy handle, so that the requests of one
// trigger may share a kept-alive connection, and none survives the client.
//
// Every request sends "accept: */*" and no user-agent or expect header, follows at most nine
// redirects, verifies certificates and host names against the system trust store, takes proxies
// from the usual environment variables (upper-case HTTP_PROXY included, which libcurl alone
// ignores), gives up connecting after 10 s and the whole exchange after 30 s. At Debug level,
// libcurl's own account of each transfer goes to the front end as target "bookdrop::client",
// with the request's secrets redacted.
#pragma once

#include <curl/curl.h>

#include <boost/system/result.hpp>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "library/client_error.hpp"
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
    // Fails, with libcurl's reason, when libcurl or its TLS library cannot be set up.
    static boost::system::result<HttpClient, std::string> create();

    // A POST; blocks until the answer is in or the request has failed. A stop request makes it
    // give up within about a second.
    HttpResult post(const HttpRequest& request, std::stop_token stop);

  private:
    struct HandleDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    explicit HttpClient(CURL* handle) : handle_(handle) {}

    std::unique_ptr<CURL, HandleDeleter> handle_;
};

}  // namespace bookdrop
