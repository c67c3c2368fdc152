// The pump's outcomes with a scripted body and sink: what ends the storing, and that the body holds
// no chunk by the time the pump returns, however it ended (a failed upload goes on to its answer
// and perhaps the library scan, and must not keep budgeted memory through them).
#include "upload/body_pump.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "upload/scripted_body.hpp"

namespace bookdrop {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using test::ScriptedBody;
using Step = ScriptedBody::Step;
using Stage = StorageError::Stage;

class ScriptedSink final : public BodySink {
  public:
    // The write, counted from 0, that fails as a full disk does.
    std::optional<int> failing_write;
    bool failing_finish = false;

    std::string written;
    bool finished = false;

    error_code write(std::string_view chunk, const std::stop_token&) override {
        if (failing_write && writes_++ == *failing_write) {
            return make_error_code(boost::system::errc::no_space_on_device);
        }
        written += chunk;
        return {};
    }
    error_code finish() override {
        if (failing_finish) return make_error_code(boost::system::errc::io_error);
        finished = true;
        return {};
    }

  private:
    int writes_ = 0;
};

DigestCheck expecting_sha256_of(std::string_view bytes) {
    std::string digest(32, '\0');
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
               EVP_sha256(), nullptr);
    return DigestCheck({ExpectedDigest{"sha-256", EVP_sha256(), digest}});
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int> failing_write;
    bool failing_finish;
    // The bytes the digest expects; none: no digest.
    std::optional<std::string> digest_of;
    // None: stored.
    std::optional<Stage> stage;
};

TEST(BodyPump, EndsAsTheBodyAndSinkSayAndHoldsNoChunkOnReturn) {
    const error_code cut_short = boost::beast::http::error::partial_message;
    const std::vector<Step> three{Step{"one "}, Step{"two ", {}, true}, Step{"three"}};
    const Case cases[] = {
        {"stored", three, {}, false, {}, {}},
        {"stored and matching", three, {}, false, "one two three", {}},
        {"disk full mid-body", three, 1, false, {}, Stage::file},
        {"disk full mid-body, hashed beside", three, 1, false, "one two three", Stage::file},
        {"disk full on the last chunk", three, 2, false, {}, Stage::file},
        {"commit fails", three, {}, true, {}, Stage::file},
        {"commit fails after the digest", three, {}, true, "one two three", Stage::file},
        {"digest mismatch", three, {}, false, "one two four", Stage::digest},
        {"client leaves", {Step{"one "}, Step{{}, cut_short}}, {}, false, {}, Stage::client_left},
        {"client leaves while hashed", {Step{"one "}, Step{{}, cut_short}}, {}, false, "one",
         Stage::client_left},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBody body(c.steps);
        ScriptedSink sink;
        sink.failing_write = c.failing_write;
        sink.failing_finish = c.failing_finish;
        DigestCheck digest = c.digest_of ? expecting_sha256_of(*c.digest_of) : DigestCheck();
        asio::io_context io;
        std::optional<std::optional<StorageError>> outcome;
        bool held_on_return = true;
        asio::co_spawn(io, pump_body(body, sink, digest),
                       [&](std::exception_ptr, std::optional<StorageError> failure) {
                           held_on_return = body.holding();
                           outcome = std::move(failure);
                       });
        io.run();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(held_on_return);
        if (!c.stage) {
            EXPECT_FALSE(*outcome) << (*outcome)->description;
            EXPECT_EQ(sink.written, "one two three");
            EXPECT_TRUE(sink.finished);
            continue;
        }
        ASSERT_TRUE(*outcome);
        EXPECT_EQ((*outcome)->stage, *c.stage);
        EXPECT_FALSE(sink.finished);
    }
}

}  // namespace
}  // namespace bookdrop
