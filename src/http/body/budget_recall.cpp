#include "http/body/budget_recall.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace bookdrop::http {
namespace {

struct Enrolled {
    // Held while a holder is asked, so one withdrawn is never called afterwards.
    std::mutex mutex;
    std::vector<BudgetRecall*> holders;
};

Enrolled& enrolled() {
    static Enrolled* const shared = new Enrolled;
    return *shared;
}

}  // namespace

void BudgetRecall::enrol() {
    if (enrolled_) return;
    Enrolled& e = enrolled();
    std::lock_guard lock(e.mutex);
    e.holders.push_back(this);
    enrolled_ = true;
}

void BudgetRecall::withdraw() {
    if (!enrolled_) return;
    Enrolled& e = enrolled();
    std::lock_guard lock(e.mutex);
    e.holders.erase(std::find(e.holders.begin(), e.holders.end(), this));
    enrolled_ = false;
}

void BudgetRecall::recall_all() {
    Enrolled& e = enrolled();
    std::lock_guard lock(e.mutex);
    for (BudgetRecall* holder : e.holders) holder->look_again_();
}

}  // namespace bookdrop::http
