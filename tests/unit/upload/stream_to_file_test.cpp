// Storing scripted bodies in a private folder: content, replacement, failures and abandonment.
#include "upload/stream_to_file.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "http/body/body_error.hpp"
#include "upload/scripted_body.hpp"

namespace bookdrop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::ScriptedBody;
using Step = ScriptedBody::Step;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::string sha256_of(std::string_view bytes) {
    std::string digest(32, '\0');
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
               EVP_sha256(), nullptr);
    return digest;
}

DigestCheck expecting_sha256_of(std::string_view bytes) {
    return DigestCheck({ExpectedDigest{"sha-256", EVP_sha256(), sha256_of(bytes)}});
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

struct Outcome {
    std::optional<StorageError> error;
    // Set when the storing coroutine ended by an exception instead.
    std::exception_ptr exception;
};

class StreamToFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bookdrop-upload-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    Outcome store(const fs::path& path, ScriptedBody& body, bool throw_if_cancelled = true,
                  DigestCheck digest = {}) {
        asio::io_context io;
        asio::cancellation_signal cancel;
        body.cancel = &cancel;
        Outcome outcome;
        auto run = [&]() -> asio::awaitable<std::optional<StorageError>> {
            co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
            co_return co_await stream_to_file(path.string(), body, std::move(digest));
        };
        asio::co_spawn(io, run(),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [&](std::exception_ptr e, std::optional<StorageError> r) {
                               outcome.exception = e;
                               outcome.error = std::move(r);
                           }));
        io.run();
        return outcome;
    }

    // Whatever is in the folder besides the target: a leftover temporary file would show here.
    std::vector<std::string> others(const fs::path& folder, const fs::path& target) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path() != target) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The files this process has open in folder without a name: an upload's file as it is
    // written, readable through /proc.
    static std::vector<fs::path> unnamed_files(const fs::path& folder) {
        std::vector<fs::path> files;
        const std::string prefix = folder.string() + "/#";
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto link = fs::read_symlink(entry.path(), ec).string();
            if (!ec && link.starts_with(prefix) && link.ends_with(" (deleted)")) {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    fs::path root_;
};

TEST_F(StreamToFile, StoresChunksOfAnySizeAndCreatesMissingFolders) {
    const std::string content = random_bytes(4 * 65536 + 12345, 1);
    std::vector<Step> steps;
    std::size_t at = 0;
    bool stall = false;
    for (std::size_t size : {1, 8191, 8192, 8193, 65536, 100, 65536, 3, 65536}) {
        steps.push_back(Step{content.substr(at, size), {}, stall});
        at += size;
        stall = !stall;
    }
    steps.push_back(Step{content.substr(at)});
    const int chunks = static_cast<int>(steps.size());
    ScriptedBody body(std::move(steps));
    const fs::path folder = root_ / "novels" / "Saga" / "Vol 1";
    const fs::path target = folder / "Vol 1.epub";

    const Outcome outcome = store(target, body);

    ASSERT_FALSE(outcome.exception);
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(read_file(target), content);
    // The last chunk is not asked past (the body says it is complete) but handed back before the
    // upload goes on to the library scan: chunk buffers are shared between uploads.
    EXPECT_EQ(body.calls(), chunks);
    EXPECT_FALSE(body.holding());
    EXPECT_TRUE(others(folder, target).empty());
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0777 & ~mask);
}

TEST_F(StreamToFile, EmptyBodyGivesEmptyFile) {
    ScriptedBody body({});
    const fs::path target = root_ / "S" / "V" / "V.pdf";
    const Outcome outcome = store(target, body);
    ASSERT_FALSE(outcome.error);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(StreamToFile, ReplacesAnEarlierFile) {
    fs::create_directories(root_ / "S" / "V");
    const fs::path target = root_ / "S" / "V" / "V.epub";
    write_file(target, "an earlier and longer upload");
    ScriptedBody body({Step{"new"}});
    const Outcome outcome = store(target, body);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_TRUE(others(target.parent_path(), target).empty());
}

// A body that breaks its framing is the client's error; one cut short means the client left.
TEST_F(StreamToFile, BodyErrorLeavesEarlierFileAndNoTemporaryFile) {
    namespace beast_http = boost::beast::http;
    const std::pair<beast_http::error, StorageError::Stage> cases[] = {
        {beast_http::error::partial_message, StorageError::Stage::client_left},
        {beast_http::error::bad_chunk, StorageError::Stage::malformed_body},
        {beast_http::error::buffer_overflow, StorageError::Stage::malformed_body},
    };
    for (const auto& [error, stage] : cases) {
        const boost::system::error_code ec = error;
        SCOPED_TRACE(ec.message());
        fs::create_directories(root_ / "S" / "V");
        const fs::path target = root_ / "S" / "V" / "V.epub";
        write_file(target, "complete");
        ScriptedBody body({Step{random_bytes(70000, 2)}, Step{{}, ec}});
        const Outcome outcome = store(target, body);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->stage, stage);
        EXPECT_EQ(outcome.error->description, ec.message());
        EXPECT_EQ(read_file(target), "complete");
        EXPECT_TRUE(others(target.parent_path(), target).empty());
        EXPECT_TRUE(unnamed_files(target.parent_path()).empty());
    }
}

TEST_F(StreamToFile, DigestCoversEveryChunkAndAMismatchChangesNothing) {
    fs::create_directories(root_ / "S" / "V");
    const fs::path target = root_ / "S" / "V" / "V.epub";
    write_file(target, "earlier");
    const std::string content = random_bytes(3 * 65536 + 7, 2);
    auto chunks = [&content] {
        return std::vector<Step>{Step{content.substr(0, 65536)}, Step{content.substr(65536, 1), {}, true},
                                 Step{content.substr(65537)}};
    };

    ScriptedBody damaged(chunks());
    const Outcome refused =
        store(target, damaged, true, expecting_sha256_of(content.substr(0, content.size() - 1)));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->stage, StorageError::Stage::digest);
    EXPECT_NE(refused.error->description.find("sha-256 expected '"), std::string::npos);
    EXPECT_EQ(read_file(target), "earlier");
    EXPECT_TRUE(others(target.parent_path(), target).empty());
    EXPECT_TRUE(unnamed_files(target.parent_path()).empty());

    ScriptedBody whole(chunks());
    const Outcome stored = store(target, whole, true, expecting_sha256_of(content));
    ASSERT_FALSE(stored.error) << stored.error->description;
    EXPECT_EQ(read_file(target), content);
}

TEST_F(StreamToFile, AStallFlushesWhatArrivedIntoTheUnnamedFile) {
    const fs::path folder = root_ / "S" / "V";
    const fs::path target = folder / "V.cbz";
    const std::string small = "abc", large = random_bytes(9000, 3), last = "end";
    ScriptedBody body({Step{small}, Step{large, {}, true}, Step{last, {}, true}});
    std::vector<std::string> seen;
    body.on_stall = [&] {
        // Nothing in the folder has a name while the upload is being written.
        EXPECT_TRUE(others(folder, target).empty());
        auto files = unnamed_files(folder);
        seen.push_back(files.size() == 1 ? read_file(files[0]) : "no single unnamed file");
        EXPECT_FALSE(fs::exists(target));
    };
    const Outcome outcome = store(target, body);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(seen, (std::vector<std::string>{small, small + large}));
    EXPECT_EQ(read_file(target), small + large + last);
    EXPECT_TRUE(unnamed_files(folder).empty());
}

// A request that has sent no body byte holds no descriptor, however long it waits.
TEST_F(StreamToFile, TheFileIsMadeWithTheFirstBodyBytes) {
    const fs::path folder = root_ / "S" / "V";
    const fs::path target = folder / "V.pdf";
    ScriptedBody body({Step{"first", {}, true}});
    std::size_t open_before_first = 1;
    body.on_stall = [&] { open_before_first = unnamed_files(folder).size(); };
    ASSERT_FALSE(store(target, body).error);
    EXPECT_EQ(open_before_first, 0u);
    EXPECT_EQ(read_file(target), "first");
}

// The connection bounds the wait; the upload only has to tell its failure from the others.
TEST_F(StreamToFile, ABodyIdleForTooLongEndsTheUpload) {
    fs::create_directories(root_ / "S" / "V");
    const fs::path target = root_ / "S" / "V" / "V.epub";
    write_file(target, "complete");
    Step silent;
    silent.error = http::BodyError::idle;
    ScriptedBody body({Step{"early"}, silent});
    const auto outcome = store(target, body);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->stage, StorageError::Stage::body_idle);
    EXPECT_EQ(read_file(target), "complete");
    EXPECT_TRUE(others(target.parent_path(), target).empty());
    EXPECT_TRUE(unnamed_files(target.parent_path()).empty());
}

// A client still waiting to send (100 Continue) is answered before its body is asked for; any
// other has its first chunk taken by the task that fails to make the file.
TEST_F(StreamToFile, RegularFileWhereTheFolderShouldBeFailsTheFile) {
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "client waiting" : "body already there");
        fs::create_directories(root_ / "S");
        write_file(root_ / "S" / "V", "in the way");
        ScriptedBody body({Step{"data", {}, waiting}});
        body.expects_continue = waiting;
        const Outcome outcome = store(root_ / "S" / "V" / "V.epub", body);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->stage, StorageError::Stage::file);
        EXPECT_EQ(outcome.error->description,
                  std::make_error_code(std::errc::not_a_directory).message());
        EXPECT_EQ(body.calls() > 0, !waiting);
        EXPECT_EQ(read_file(root_ / "S" / "V"), "in the way");
    }
}

TEST_F(StreamToFile, FolderThatCannotBeMadeFailsBeforeTheBodyIsRead) {
    const std::string too_long(300, 's');
    ScriptedBody body({Step{"data"}});
    const Outcome outcome = store(root_ / too_long / "V" / "V.epub", body);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->stage, StorageError::Stage::folder);
    EXPECT_EQ(outcome.error->description,
              std::make_error_code(std::errc::filename_too_long).message());
    EXPECT_EQ(body.calls(), 0);
}

class AbandonedUpload : public StreamToFile, public ::testing::WithParamInterface<bool> {};

// Whether or not the caller lets cancellation throw, nothing is left behind.
TEST_P(AbandonedUpload, RemovesTheTemporaryFileAndKeepsTheEarlierOne) {
    fs::create_directories(root_ / "S" / "V");
    const fs::path target = root_ / "S" / "V" / "V.epub";
    write_file(target, "complete");
    ScriptedBody body({Step{random_bytes(20000, 4)}, Step{"", {}, false, true}, Step{"never"}});
    const Outcome outcome = store(target, body, GetParam());
    EXPECT_TRUE(outcome.exception ||
                (outcome.error && outcome.error->stage == StorageError::Stage::client_left));
    EXPECT_EQ(body.calls(), 2);
    EXPECT_EQ(read_file(target), "complete");
    EXPECT_TRUE(others(target.parent_path(), target).empty());
}

INSTANTIATE_TEST_SUITE_P(CancellationPolicy, AbandonedUpload, ::testing::Bool());

}  // namespace
}  // namespace bookdrop
