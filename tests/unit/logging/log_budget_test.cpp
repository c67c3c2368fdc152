#include "logging/log_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace bookdrop {
namespace {

using namespace std::chrono_literals;
using Clock = LogBudgets::Clock;

int drawn(LogBudgets& budgets, const std::string& client, int records, Clock::time_point at) {
    int written = 0;
    for (int i = 0; i < records; ++i) written += budgets.draw(client, at) ? 1 : 0;
    return written;
}

TEST(LogBudgets, AClientWithinItsBudgetLosesNothing) {
    LogBudgets budgets(100, 5000);
    const auto start = Clock::time_point{} + 1h;
    // A burst, then the steady rate for a minute.
    EXPECT_EQ(drawn(budgets, "a", 5000, start), 5000);
    for (int second = 1; second <= 60; ++second) {
        EXPECT_EQ(drawn(budgets, "a", 100, start + second * 1s), 100) << second;
    }
    EXPECT_TRUE(budgets.take_reports(start + 62s).empty());
}

TEST(LogBudgets, PastTheBudgetRecordsAreCountedAndReportedOnceTheClientIsQuiet) {
    LogBudgets budgets(100, 2000);
    const auto start = Clock::time_point{} + 1h;
    EXPECT_EQ(drawn(budgets, "flood", 10000, start), 2000);
    EXPECT_EQ(drawn(budgets, "other", 10, start), 10) << "another client has a budget of its own";
    EXPECT_TRUE(budgets.take_reports(start + 500ms).empty()) << "still flooding";
    const auto reports = budgets.take_reports(start + 1s);
    EXPECT_EQ(reports, (std::vector<SuppressedRecords>{{"flood", 8000}}));
    EXPECT_TRUE(budgets.take_reports(start + 2s).empty()) << "each count is reported once";
}

TEST(LogBudgets, AFloodThatGoesOnIsReportedEveryMinute) {
    LogBudgets budgets(100, 100);
    const auto start = Clock::time_point{} + 1h;
    std::uint64_t reported = 0;
    int reports = 0;
    for (int tenth = 0; tenth < 1250; ++tenth) {
        const auto now = start + tenth * 100ms;
        drawn(budgets, "flood", 100, now);
        for (const auto& report : budgets.take_reports(now)) {
            reported += report.count;
            ++reports;
        }
    }
    EXPECT_EQ(reports, 2);
    // Every record of the 125 s was written or counted: 100 at once, 10 in each tenth of a second
    // after.
    EXPECT_GT(reported, 100'000u);
}

TEST(LogBudgets, ForgetsClientsWhoseBudgetIsWholeAgain) {
    LogBudgets budgets(100, 1000);
    const auto start = Clock::time_point{} + 1h;
    drawn(budgets, "a", 1000, start);
    budgets.take_reports(start + 20s);
    // Forgotten means whole: a new burst is allowed, not one cut short by an old count.
    EXPECT_EQ(drawn(budgets, "a", 1000, start + 20s), 1000);
}

}  // namespace
}  // namespace bookdrop
