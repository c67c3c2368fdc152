// Resumable uploads: a POST /upload that carries Upload-Complete creates an upload resource at
// /upload/<id>, which HEAD asks for its offset, PATCH appends to and DELETE cancels. The file is
// put in place, and the library scanned, only once the last part has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "config/app.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "resumable/upload_store.hpp"

namespace bookdrop {

class ResumableUploads {
  public:
    explicit ResumableUploads(std::shared_ptr<UploadStore> store) : store_(std::move(store)) {}

    // Whether a POST /upload asks for a resumable upload: a valid Upload-Complete field. Without
    // one (or with one that is not a Boolean) the upload is a plain one, as before.
    static bool requested(const http::Headers& headers);

    boost::asio::awaitable<http::Response> create(http::Request& request, App app) const;
    boost::asio::awaitable<http::Response> offset(http::Request& request, App app) const;
    boost::asio::awaitable<http::Response> append(http::Request& request, App app) const;
    boost::asio::awaitable<http::Response> cancel(http::Request& request, App app) const;

    // The routes take /upload/<id> under this prefix.
    static constexpr std::string_view resource_prefix = "/upload/";

  private:
    std::shared_ptr<UploadStore> store_;
};

}  // namespace bookdrop
