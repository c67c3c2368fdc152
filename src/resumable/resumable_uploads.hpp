// Resumable uploads: a POST /upload that carries Upload-Complete creates an upload resource at
// /upload/<id>, which HEAD asks for its offset, PATCH appends to and DELETE cancels. The file is
// put in place, and the library scanned, only once the last part has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "config/app.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "resumable/token_seal.hpp"
#include "resumable/upload_store.hpp"

namespace bookdrop {

class ResumableUploads {
  public:
    // An upload resource is only for the token that created it (the one seal stands for), even
    // across a restart with another token.
    ResumableUploads(std::shared_ptr<UploadStore> store, TokenSeal seal)
        : store_(std::move(store)), seal_(std::move(seal)) {}

    // Whether a POST /upload asks for a resumable upload: a valid Upload-Complete field. Without
    // one (or with one that is not a Boolean) the upload is a plain one, as before.
    static bool requested(const http::Headers& headers);

    boost::asio::awaitable<http::Response> create(http::Request& request, App app) const;
    boost::asio::awaitable<http::Response> offset(http::Request& request, App app) const;
    boost::asio::awaitable<http::Response> append(http::Request& request, App app) const;
    boost::asio::awaitable<http::Response> cancel(http::Request& request, App app) const;
    using Action = boost::asio::awaitable<http::Response> (ResumableUploads::*)(http::Request&,
                                                                                App) const;
    // What a request on /upload/<id> does; none for a method the resource does not take.
    static Action action_for(std::string_view method);
    // For a method that takes none: HEAD, PATCH, DELETE.
    static constexpr std::string_view allowed = "HEAD, PATCH, DELETE";

    // Whether the request names an upload of this library, whoever's it is.
    boost::asio::awaitable<bool> names_an_upload(const http::Request& request) const;

    // The routes take /upload/<id> under this prefix.
    static constexpr std::string_view resource_prefix = "/upload/";

  private:
    // The upload's claim, or the answer when there is none, it is another token's, or another
    // request would not give it up.
    boost::asio::awaitable<std::variant<UploadStore::Claim, http::Response>> claim(
        const std::string& id, App& app) const;

    std::shared_ptr<UploadStore> store_;
    TokenSeal seal_;
};

}  // namespace bookdrop
