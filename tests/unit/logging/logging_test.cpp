/*
 * Sends reports through Logging and checks where each one lands: in the bounded list of its level,
 * on the captured console, or as a record in a sink behind the front end. Tests of console lines
 * unset JOURNAL_STREAM; tests of records set it to the identity of the captured standard error.
 * The sink, the maximum level and the client budgets outlive a single Logging, so the record tests
 * empty the sink before they start and set the level back to 0 when they are done.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/scoped_env.hpp"
#include "logging/front_end.hpp"
#include "logging/log_budget.hpp"

namespace bookdrop {
namespace {

using test::ScopedEnv;
using Report = void (Logging::*)(LogText);

// Gives the texts in list order, which is oldest first. The lookup goes through at(), so a level
// that has lost its entry fails the test instead of passing for an empty list.
std::vector<std::string> messages(const Logging& logging, LogLevel level) {
    std::vector<std::string> texts;
    for (const LogEvent& event : logging.lists.at(level)) texts.push_back(event.message);
    return texts;
}

constexpr LogLevel all_levels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info,
                                   LogLevel::Debug, LogLevel::Trace};

struct ConsoleOutput {
    std::string out, err;
};

// The work must return normally, because both captures are ended only after it, and it must not
// call on_console itself: googletest allows one capture per stream at a time. Expectations inside
// the work still count, though what they print goes into the capture.
ConsoleOutput on_console(const std::function<void()>& work) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    work();
    ConsoleOutput output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

TEST(Logging, StartsEmptyWithTheDefaultLengths) {
    const Logging logging = Logging::create();
    for (LogLevel level : all_levels) EXPECT_TRUE(logging.lists.at(level).empty());
    // Comparing the whole map also catches a level too many or too few. The -1 for errors stands
    // for no bound; the next test keeps 1000 errors under it.
    EXPECT_EQ(logging.lengths, (std::map<LogLevel, std::int8_t>{{LogLevel::Error, -1},
                                                                {LogLevel::Warn, 40},
                                                                {LogLevel::Info, 20},
                                                                {LogLevel::Debug, 10},
                                                                {LogLevel::Trace, 5}}));
}

TEST(Logging, EachLevelKeepsItsMostRecentReportsUpToItsBound) {
    // With the variable unset the reports go to the console even when the tests themselves run
    // under a service that set it.
    ScopedEnv no_journal("JOURNAL_STREAM", std::nullopt);
    struct Case {
        Report report;
        LogLevel level;
        std::string tag;
        int reports;
        int kept;
    };
    // Info and Warn get one report more than their bound, so exactly the oldest must go. The 1000
    // errors lie far beyond 127, the largest bound an int8_t could hold, so none may be dropped.
    const Case cases[] = {{&Logging::info, LogLevel::Info, "[INFO] ", 21, 20},
                          {&Logging::warn, LogLevel::Warn, "[WARN] ", 41, 40},
                          {&Logging::error, LogLevel::Error, "[ERROR] ", 1000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        Logging logging = Logging::create();
        // Taken directly before and after the reports, so that the two readings enclose the time
        // of each event.
        const auto before = std::chrono::system_clock::now();
        on_console([&] {
            for (int i = 1; i <= c.reports; ++i) (logging.*c.report)(std::to_string(i));
        });
        const auto after = std::chrono::system_clock::now();

        std::vector<std::string> expected;
        // Expects the newest reports in the order they were made. With 21 reports and 20 kept the
        // loop runs from 2 to 21, leaving out report 1; with 1000 of 1000 it starts at 1.
        for (int i = c.reports - c.kept + 1; i <= c.reports; ++i) {
            expected.push_back(c.tag + std::to_string(i));
        }
        EXPECT_EQ(messages(logging, c.level), expected);
        for (const LogEvent& event : logging.lists.at(c.level)) {
            EXPECT_LE(before, event.time);
            EXPECT_LE(event.time, after);
        }
        // A report belongs to the list of its own level and must not show up in another.
        for (LogLevel other : all_levels) {
            if (other != c.level) {
                EXPECT_TRUE(logging.lists.at(other).empty());
            }
        }
    }
}

TEST(Logging, ConsoleLinesAreTaggedWholeAndBufferedAsWritten) {
    ScopedEnv no_journal("JOURNAL_STREAM", std::nullopt);
    struct Case {
        Report report;
        LogLevel level;
        // Text that went through from_request is escaped when the line is made; plain text beside
        // it in the same LogText is taken as it is.
        LogText message;
        std::string buffered;
        ConsoleOutput console;
    };
    const Case cases[] = {
        {&Logging::info, LogLevel::Info, "Scan Triggered", "[INFO] Scan Triggered",
         {"[INFO] Scan Triggered\n", ""}},
        {&Logging::info, LogLevel::Info, "", "[INFO] ", {"[INFO] \n", ""}},
        {&Logging::warn, LogLevel::Warn, "two\nlines", "[WARN] two\nlines",
         {"[WARN] two\nlines\n", ""}},
        {&Logging::error, LogLevel::Error, "Unable to Create Path", "[ERROR] Unable to Create Path",
         {"", "[ERROR] Unable to Create Path\n"}},
        // What a client sent cannot start a line of its own; the operator's words are kept.
        {&Logging::info, LogLevel::Info,
         "In '/a\nb': '" + from_request("x\n[ERROR] forged\r\x1b[2J\x7f\tend\xc3\xa9") + "'",
         "[INFO] In '/a\nb': 'x\\u{a}[ERROR] forged\\u{d}\\u{1b}[2J\\u{7f}\tend\xc3\xa9'",
         {"[INFO] In '/a\nb': 'x\\u{a}[ERROR] forged\\u{d}\\u{1b}[2J\\u{7f}\tend\xc3\xa9'\n", ""}},
        {&Logging::warn, LogLevel::Warn, LogText("a") + from_request("\n") + "b" + from_request("\n"),
         "[WARN] a\\u{a}b\\u{a}", {"[WARN] a\\u{a}b\\u{a}\n", ""}},
    };
    // Console output does not depend on the maximum level.
    front_end::set_max_level(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffered);
        // A new Logging for each case, so that its list holds this one report and can be compared
        // as a whole.
        Logging logging = Logging::create();
        ConsoleOutput console = on_console([&] { (logging.*c.report)(c.message); });
        EXPECT_EQ(console.out, c.console.out);
        EXPECT_EQ(console.err, c.console.err);
        EXPECT_EQ(messages(logging, c.level), std::vector<std::string>{c.buffered});
    }
}

TEST(Logging, CopiesShareNothing) {
    ScopedEnv no_journal("JOURNAL_STREAM", std::nullopt);
    Logging original = Logging::create();
    on_console([&] {
        for (const char* text : {"a", "b", "c"}) original.info(text);
        Logging copy = original;
        EXPECT_EQ(messages(copy, LogLevel::Info), messages(original, LogLevel::Info));

        // Each side now reports at a level the other leaves alone. A shared list would show as an
        // entry under Error in the original or under Warn in the copy.
        copy.info("in copy");
        copy.error("in copy");
        original.warn("in original");
        // Changes an event in place, which also catches a copy whose lists are separate but whose
        // events are shared.
        copy.lists.at(LogLevel::Info).front().message = "changed";

        EXPECT_EQ(messages(original, LogLevel::Info),
                  (std::vector<std::string>{"[INFO] a", "[INFO] b", "[INFO] c"}));
        EXPECT_TRUE(original.lists.at(LogLevel::Error).empty());
        EXPECT_EQ(messages(copy, LogLevel::Info),
                  (std::vector<std::string>{"changed", "[INFO] b", "[INFO] c", "[INFO] in copy"}));
        EXPECT_TRUE(copy.lists.at(LogLevel::Warn).empty());
    });
}

TEST(Logging, MemLogHonoursZeroAndNegativeLengthsAndMissingEntries) {
    Logging logging = Logging::create();
    // Zero keeps nothing, and any negative length, not just -1, means no bound. Seven reports
    // therefore leave 0 Debug events and 7 Trace events, two more than Trace's default of 5 would
    // allow.
    logging.lengths[LogLevel::Debug] = 0;
    logging.lengths[LogLevel::Trace] = -3;
    for (int i = 0; i < 7; ++i) {
        logging.mem_log(LogLevel::Debug, "d");
        logging.mem_log(LogLevel::Trace, "t");
    }
    EXPECT_TRUE(logging.lists.at(LogLevel::Debug).empty());
    EXPECT_EQ(logging.lists.at(LogLevel::Trace).size(), 7u);

    // Takes the Logging by value, so the report changes only a copy. A std::out_of_range from a
    // plain at() is a std::logic_error too and would be caught here as well; the text is what
    // tells the intended error from it.
    auto fails_with = [](Logging broken, const std::string& text) {
        try {
            broken.mem_log(LogLevel::Info, "x");
            ADD_FAILURE() << "mem_log accepted a level without entry";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(error.what(), text);
        }
    };
    Logging no_length = Logging::create();
    no_length.lengths.erase(LogLevel::Info);
    fails_with(no_length, "All Levels Should Have Lengths Initialized");
    Logging no_list = Logging::create();
    no_list.lists.erase(LogLevel::Info);
    fails_with(no_list, "All Levels Should Have Empty Lists Initialized");
}

// Owns copies of the record's texts, so it can be examined after write has returned, whatever the
// LogRecord pointed to. Of the key-value pairs only their number is kept.
struct CapturedRecord {
    LogLevel level;
    std::string target, module_path, file, message;
    std::optional<unsigned> line;
    std::size_t key_values;
};

// The mutex guards the list, so a write and a take may come from different threads.
class CapturingSink : public LogSink {
public:
    void write(const LogRecord& r) noexcept override {
        std::lock_guard lock(mutex_);
        records_.push_back({r.level, std::string(r.target), std::string(r.module_path),
                            std::string(r.file), std::string(r.message), r.line,
                            r.key_values.size()});
    }
    // Hands over the records and leaves an empty list in one step under the lock. Tests call it
    // once at the start to throw away what earlier tests left, and again to fetch their own
    // records.
    std::vector<CapturedRecord> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

// The front end keeps its first sink for the life of the process.
CapturingSink& capturing_sink() {
    // The lambda runs on the first call only, so the sink is installed once however many tests ask
    // for it. The plain pointer must be read before the move, since owned is null afterwards.
    static CapturingSink* sink = [] {
        auto owned = std::make_unique<CapturingSink>();
        CapturingSink* raw = owned.get();
        front_end::install_sink(std::move(owned));
        return raw;
    }();
    return *sink;
}

// Names descriptor 2 as systemd does in JOURNAL_STREAM, device and inode in decimal with a colon
// between. Device 25 and inode 4711 would give "25:4711". The answer changes when standard error
// is redirected, so it holds only for the moment of the call.
std::string standard_error_stream() {
    struct stat status {};
    ::fstat(2, &status);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(Logging, AttachedToTheJournalReportsBecomeRecordsInsteadOfLines) {
    CapturingSink& sink = capturing_sink();
    sink.take();
    Logging logging = Logging::create();
    ConsoleOutput console = on_console([&] {
        // Captured standard error is a different file, so the stream is named after fstat's
        // answer while the capture is in place.
        ScopedEnv journal("JOURNAL_STREAM", standard_error_stream());
        front_end::set_max_level(level_number(LogLevel::Info));
        logging.info("i" + from_request("\n[ERROR] x"));
        logging.warn("w");
        logging.error("e");
        // From here an Info report is above the maximum and yields no record, yet it must still
        // enter the list in memory.
        front_end::set_max_level(level_number(LogLevel::Warn));
        logging.info("above the maximum");
        // The maximum holds for the whole process, so it is put back before later tests run.
        front_end::set_max_level(0);
    });
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "");

    auto records = sink.take();
    ASSERT_EQ(records.size(), 3u);
    const std::pair<LogLevel, std::string> expected[] = {
        {LogLevel::Info, "[INFO] i\n[ERROR] x"}, {LogLevel::Warn, "[WARN] w"}, {LogLevel::Error, "[ERROR] e"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(expected[i].second);
        EXPECT_EQ(records[i].level, expected[i].first);
        EXPECT_EQ(records[i].message, expected[i].second);
        EXPECT_EQ(records[i].target, "api_backend::logging");
        EXPECT_EQ(records[i].module_path, "api_backend::logging");
        EXPECT_NE(records[i].file.find("logging"), std::string::npos);
        EXPECT_TRUE(records[i].line.has_value());
        EXPECT_EQ(records[i].key_values, 0u);
    }
    // Info and Warn must name different source lines, so a record tells which kind of report made
    // it.
    EXPECT_NE(records[0].line, records[1].line);
    EXPECT_EQ(messages(logging, LogLevel::Info),
              (std::vector<std::string>{"[INFO] i\n[ERROR] x", "[INFO] above the maximum"}));
}

// Records the level filters out are written nowhere, so they must leave the client's budget
// whole and appear in no count of held-back records.
TEST(Logging, RecordsTheLevelFiltersOutDrawNothingFromTheClientsBudget) {
    CapturingSink& sink = capturing_sink();
    sink.take();
    const std::string client = "192.0.2.91";
    Logging logging = Logging::create();
    logging.attribute_to(client);
    on_console([&] {
        ScopedEnv journal("JOURNAL_STREAM", standard_error_stream());
        front_end::set_max_level(level_number(LogLevel::Warn));
        // Twice the burst a client may use at once. If filtered records drew on the budget, it
        // would be spent before the warning below, which would then be held back.
        for (int i = 0; i < 2 * static_cast<int>(LogBudgets::default_burst); ++i) {
            logging.info("filtered");
        }
        logging.warn("still within the budget");
        front_end::set_max_level(0);
    });
    const auto records = sink.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[WARN] still within the budget");
    // Asks as if longest_unreported had already passed, so that a count of held-back records for
    // this client would be due now and could not be missed by asking too early.
    for (const SuppressedRecords& report :
         log_budgets().take_reports(LogBudgets::Clock::now() + LogBudgets::longest_unreported)) {
        EXPECT_NE(report.client, client) << report.count << " records counted as held back";
    }
}

}  // namespace
}  // namespace bookdrop
