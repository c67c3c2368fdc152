// The pump's outcomes with a scripted body and sink: what ends the storing, and that the body holds
// no chunk by the time the pump returns, however it ended (a failed upload goes on to its answer
// and perhaps the library scan, and must not keep budgeted memory through them).
#include "upload/body_pump.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "http/body/body_budget.hpp"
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
        {"disk full while the client sends nothing more",
         {Step{"one "}, Step{"two "}, Step{{}, {}, false, false, true}}, 1, false,
         "one two three", Stage::file},
        {"client leaves on the last chunk while hashed",
         {Step{"one "}, Step{"two "}, Step{{}, cut_short}}, {}, false, "one two three",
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
        std::size_t budget_out_on_return = 0;
        asio::co_spawn(io, pump_body(body, sink, digest),
                       [&](std::exception_ptr, std::optional<StorageError> failure) {
                           held_on_return = body.holding();
                           budget_out_on_return = http::BodyBudget::process().granted() +
                                                  http::BodyBudget::process().held();
                           outcome = std::move(failure);
                       });
        const auto start = std::chrono::steady_clock::now();
        io.run();
        // A body that hangs gives up only after 30 s: a failed write must not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(held_on_return);
        EXPECT_EQ(budget_out_on_return, 0u);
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

// Writes each of the first `overlapping` chunks only once the body has been asked for the one
// after it (or a bound has passed), and records whether it was: whether the pump reads on while a
// chunk is being hashed and written.
class OverlapSink final : public BodySink {
  public:
    OverlapSink(int overlapping, std::chrono::milliseconds bound)
        : overlapping_(overlapping), bound_(bound) {}

    std::string written;
    std::vector<bool> read_beside;

    error_code write(std::string_view chunk, const std::stop_token&) override {
        std::unique_lock lock(mutex_);
        const int index = writes_++;
        if (index < overlapping_) {
            read_beside.push_back(asked_.wait_for(lock, bound_, [&] { return asks_ > index; }));
        }
        written += chunk;
        return {};
    }
    error_code finish() override { return {}; }

    // From the body, on every request for a chunk after the first.
    void asked() {
        {
            std::lock_guard lock(mutex_);
            ++asks_;
        }
        asked_.notify_all();
    }

  private:
    const int overlapping_;
    const std::chrono::milliseconds bound_;
    std::mutex mutex_;
    std::condition_variable asked_;
    int writes_ = 0;
    int asks_ = 0;
};

TEST(BodyPump, ReadsTheNextChunkWhileTheDigestAndTheWriteRun) {
    // Odd sizes, so that no chunk lines up with SHA-256's 64-byte blocks or a buffer's size. Every
    // step after the first stalls, which tells the sink of each request for a chunk.
    std::vector<Step> steps;
    std::string whole;
    for (std::size_t size : {1u, 63u, 65u, 4'097u, 16'385u, 65'537u, 262'143u, 7u}) {
        steps.push_back(Step{std::string(size, static_cast<char>('a' + steps.size())), {},
                             !steps.empty()});
        whole += steps.back().bytes;
    }
    // The last chunk has nothing after it to read.
    const int overlapping = static_cast<int>(steps.size()) - 1;
    struct Case {
        const char* name;
        // The budget has no room for a copy: the pump hands over the body's own chunk in turn.
        bool budget_taken;
    };
    for (const Case& c : {Case{"budget has room", false}, Case{"budget taken", true}}) {
        SCOPED_TRACE(c.name);
        auto& budget = http::BodyBudget::process();
        if (c.budget_taken) {
            ASSERT_TRUE(budget.try_acquire(http::BodyBudget::shared_bytes));
        }
        ScriptedBody body(steps);
        OverlapSink sink(overlapping, std::chrono::milliseconds(c.budget_taken ? 0 : 10'000));
        body.on_stall = [&sink] { sink.asked(); };
        DigestCheck digest = expecting_sha256_of(whole);
        asio::io_context io;
        std::optional<std::optional<StorageError>> outcome;
        asio::co_spawn(io, pump_body(body, sink, digest),
                       [&](std::exception_ptr, std::optional<StorageError> failure) {
                           outcome = std::move(failure);
                       });
        io.run();
        if (c.budget_taken) budget.release(http::BodyBudget::shared_bytes);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(*outcome) << (*outcome)->description;
        EXPECT_EQ(sink.written, whole);
        EXPECT_EQ(sink.read_beside, std::vector<bool>(overlapping, !c.budget_taken));
        EXPECT_EQ(budget.granted() + budget.held(), 0u);
    }
}

}  // namespace
}  // namespace bookdrop
