// How much of the log the requests of one client may fill: a token bucket per client address.
// journald drops a unit's entries beyond 10,000 in 30 s by default, so one client must not be able
// to spend that and blind the log to everything else: at most `burst` records at once and
// `per_second` after that (100/s with a burst of 5,000 leaves 2,000 of journald's 10,000 to the
// rest, and is more than a batch of 500 books from the page writes, about 6 each). A record past
// the budget is counted, not written; the count is reported once the client has been under its
// budget for a second (it stopped, or slowed down), or every minute while it keeps on.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bookdrop {

struct SuppressedRecords {
    std::string client;
    std::uint64_t count;

    bool operator==(const SuppressedRecords&) const = default;
};

class LogBudgets {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double default_per_second = 100;
    static constexpr double default_burst = 5000;
    static constexpr std::chrono::seconds quiet_before_report{1};
    static constexpr std::chrono::seconds longest_unreported{60};

    explicit LogBudgets(double per_second = default_per_second, double burst = default_burst)
        : per_second_(per_second), burst_(burst) {}

    // True when the client may write one more record now; otherwise the record is counted.
    bool draw(std::string_view client, Clock::time_point now = Clock::now());

    // The counts that are due for their report, each given once; forgets clients whose budget is
    // whole again, so the table holds only clients seen in the last burst / per_second seconds.
    std::vector<SuppressedRecords> take_reports(Clock::time_point now = Clock::now());

  private:
    struct Bucket {
        double tokens;
        Clock::time_point refilled;
        std::uint64_t suppressed = 0;
        Clock::time_point first_suppressed = {};
        Clock::time_point last_suppressed = {};
    };
    void refill(Bucket& bucket, Clock::time_point now) const;

    const double per_second_;
    const double burst_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// The one table the facade draws from.
LogBudgets& log_budgets();

}  // namespace bookdrop
