/*
 * Checks when the upload page is switched on and what serve_page answers for it. Requests are
 * built in memory and the coroutine is run to its end on a local io_context, so no socket is
 * involved. The answers are compared with embedded_page(), the source of the expected bytes,
 * policy and tag.
 */
#include "page/page_route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>

#include "config/scoped_env.hpp"
#include "config/setting.hpp"
#include "page/embedded_page.hpp"

namespace bookdrop::page {
namespace {

// A body that is already at its end: a read gives an empty chunk at once, and both flags report
// that there is nothing to wait for.
class NoBody final : public http::RequestBody {
public:
    boost::asio::awaitable<boost::system::result<std::string_view>> next_chunk() override {
        co_return std::string_view();
    }
    bool data_ready() const override { return true; }
    bool complete() const override { return true; }
};

// Without a value the request carries no If-None-Match at all, which differs from sending an empty
// one. An exception thrown by serve_page comes out of answer.get().
http::Response served(std::optional<std::string> if_none_match) {
    NoBody body;
    http::Request request{"GET", "/", {}, body};
    if (if_none_match) request.headers.add("if-none-match", *if_none_match);
    boost::asio::io_context context;
    auto answer = boost::asio::co_spawn(context, serve_page(request), boost::asio::use_future);
    // Must come before get(): the coroutine runs on this thread, inside run(), and waiting for the
    // future first would never end. It also means request and body are still alive while the
    // coroutine uses them.
    context.run();
    return answer.get();
}

// Compares names with their letter case and takes the first match. An absent header gives nullopt,
// so it can be told from one with an empty value.
std::optional<std::string> header(const http::Response& response, std::string_view name) {
    for (const auto& [field, value] : response.headers) {
        if (field == name) return value;
    }
    return std::nullopt;
}

TEST(UploadPageSetting, OnlyExactlyOnTurnsItOn) {
    // The first lookup loads a .env once; done here so that no .env above the test's folder
    // can set the variable behind the cases' backs.
    (void)lookup_setting("UPLOAD_PAGE");
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"on", true}, {"ON", false}, {"On", false}, {"on ", false}, {" on", false},
        {"1", false}, {"yes", false}, {"true", false}, {"", false}, {std::nullopt, false},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // Set anew for each case and undone at the end of the round; nullopt leaves the variable
        // unset.
        test::ScopedEnv variable("UPLOAD_PAGE", value);
        EXPECT_EQ(upload_page_enabled(), enabled);
    }
}

TEST(ServePage, ThePageWithItsPolicyAndValidator) {
    const EmbeddedPage& page = embedded_page();
    const http::Response response = served(std::nullopt);
    EXPECT_EQ(response.status, 200u);
    // Served from the page's own bytes, not a copy of them.
    EXPECT_EQ(response.content().data(), page.html.data());
    EXPECT_EQ(response.content(), page.html);
    EXPECT_TRUE(response.content().starts_with("<!doctype html>"));
    EXPECT_LT(response.content().size(), 60u * 1024);
    EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(response, "Content-Security-Policy"), std::string(page.content_security_policy));
    EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(response, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(response, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(response, "ETag"), std::string(page.etag));
    // The hash sources are matched by their beginning only, because the digests after it change
    // with the page's script and style.
    for (std::string_view rule : {"default-src 'none'", "script-src 'sha256-", "style-src 'sha256-",
                                  "connect-src 'self'", "img-src data:", "form-action 'none'",
                                  "frame-ancestors 'none'", "base-uri 'none'"}) {
        EXPECT_NE(page.content_security_policy.find(rule), std::string_view::npos) << rule;
    }
}

TEST(ServePage, CurrentCopyIsNotModified) {
    const std::string etag(embedded_page().etag);
    const http::Response current = served(etag);
    EXPECT_EQ(current.status, 304u);
    // A 304 repeats the tag but brings neither the page nor its type.
    EXPECT_EQ(current.content(), "");
    EXPECT_EQ(header(current, "ETag"), etag);
    EXPECT_EQ(header(current, "Content-Type"), std::nullopt);
    EXPECT_EQ(served("\"stale\"").status, 200u);
    // The weak form of the current tag counts as current too.
    EXPECT_EQ(served("W/" + etag).status, 304u);
}

}  // namespace
}  // namespace bookdrop::page
