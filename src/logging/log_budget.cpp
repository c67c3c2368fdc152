#include "logging/log_budget.hpp"

#include <algorithm>

namespace bookdrop {

void LogBudgets::refill(Bucket& bucket, Clock::time_point now) const {
    if (now <= bucket.refilled) return;
    const std::chrono::duration<double> elapsed = now - bucket.refilled;
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed.count() * per_second_);
    bucket.refilled = now;
}

bool LogBudgets::draw(std::string_view client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto [place, added] = buckets_.try_emplace(std::string(client), Bucket{burst_, now});
    Bucket& bucket = place->second;
    refill(bucket, now);
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return true;
    }
    if (bucket.suppressed == 0) bucket.first_suppressed = now;
    ++bucket.suppressed;
    bucket.last_suppressed = now;
    return false;
}

std::vector<SuppressedRecords> LogBudgets::take_reports(Clock::time_point now) {
    std::vector<SuppressedRecords> due;
    std::lock_guard lock(mutex_);
    for (auto place = buckets_.begin(); place != buckets_.end();) {
        Bucket& bucket = place->second;
        refill(bucket, now);
        if (bucket.suppressed > 0 && (now - bucket.last_suppressed >= quiet_before_report ||
                                      now - bucket.first_suppressed >= longest_unreported)) {
            due.push_back({place->first, bucket.suppressed});
            bucket.suppressed = 0;
        }
        if (bucket.suppressed == 0 && bucket.tokens >= burst_) {
            place = buckets_.erase(place);
        } else {
            ++place;
        }
    }
    return due;
}

LogBudgets& log_budgets() {
    static LogBudgets budgets;
    return budgets;
}

}  // namespace bookdrop
