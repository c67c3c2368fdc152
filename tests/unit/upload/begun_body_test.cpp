// What an upload waits for before its slot: the body's first chunk, which is then the first one
// handed out, whatever it was (bytes, the end, a failure), with the body's state told truly.
#include "upload/begun_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "http/body/body_error.hpp"
#include "upload/scripted_body.hpp"

namespace {

namespace asio = boost::asio;
using bookdrop::BegunBody;
using bookdrop::test::ScriptedBody;

TEST(BegunBody, HandsOutWhatTheWaitBroughtFirst) {
    struct Case {
        const char* name;
        std::vector<ScriptedBody::Step> steps;
        bool begun;
        // Whether every byte counts as handed out right after the wait.
        bool complete_at_once;
        // What next_chunk then gives, in order; "!" for a failure.
        std::vector<std::string> chunks;
    };
    const boost::system::error_code idle = bookdrop::http::BodyError::idle;
    const Case cases[] = {
        {"bytes, then more", {{"ab"}, {"cd"}}, true, false, {"ab", "cd", ""}},
        {"the only bytes", {{"ab"}}, true, false, {"ab", ""}},
        {"an empty body", {}, true, true, {""}},
        {"no byte in time", {{"", idle}}, false, false, {"!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBody inner(c.steps);
        BegunBody body(inner);
        std::vector<std::string> chunks;
        bool begun = false;
        bool complete_at_once = false;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                begun = !co_await body.await_first_bytes();
                complete_at_once = body.complete();
                EXPECT_TRUE(body.data_ready());
                for (;;) {
                    auto chunk = co_await body.next_chunk();
                    chunks.push_back(chunk ? std::string(*chunk) : "!");
                    if (!chunk || chunk->empty()) break;
                }
                EXPECT_TRUE(!chunks.empty() && (chunks.back() == "!" || body.complete()));
            },
            asio::detached);
        io.run();
        EXPECT_EQ(begun, c.begun);
        EXPECT_EQ(complete_at_once, c.complete_at_once);
        EXPECT_EQ(chunks, c.chunks);
    }
}

}  // namespace
