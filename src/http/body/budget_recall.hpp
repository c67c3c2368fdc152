// A reservation from the body budget goes back only when its holder next looks at its windows,
// which an HTTP/2 connection does when its client sends or a handler finishes a chunk. One whose
// client has gone quiet never looks by itself: a single upload that stalled with its window grown
// to the whole budget kept every HTTP/1.1 upload of the process waiting for good. So a holder is
// enrolled while it holds reservations, and whoever starts the queue of those waiting for the
// budget asks every holder to look again.
#pragma once

#include <functional>

namespace bookdrop::http {

class BudgetRecall {
  public:
    // `look_again` is called from any thread: it must only hand the work to the holder's own
    // executor.
    explicit BudgetRecall(std::function<void()> look_again) : look_again_(std::move(look_again)) {}
    ~BudgetRecall() { withdraw(); }
    BudgetRecall(const BudgetRecall&) = delete;
    BudgetRecall& operator=(const BudgetRecall&) = delete;

    // Both may be called again: enrolling twice keeps one entry.
    void enrol();
    void withdraw();

    // Asks every enrolled holder to look again.
    static void recall_all();

  private:
    const std::function<void()> look_again_;
    bool enrolled_ = false;
};

}  // namespace bookdrop::http
