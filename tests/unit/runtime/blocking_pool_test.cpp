// The pool that runs blocking work: every task runs once, tasks beyond the idle threads wait for
// one, a thread that cannot be started leaves the task to the threads there are, and a pool being
// destroyed still runs what was posted.
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace bookdrop {
namespace {

using namespace std::chrono_literals;

// Holds every task that reaches it until released, so a test can see how many run at once.
class Gate {
  public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(BlockingPool, RunsEveryTaskOnceWhetherHandedToAnIdleThreadOrQueued) {
    std::atomic<int> runs{0};
    {
        BlockingPool pool(4);
        // One at a time, so an idle thread is always there to take the next.
        for (int i = 0; i < 200; ++i) {
            std::atomic<bool> done{false};
            pool.post([&] {
                ++runs;
                done = true;
                done.notify_one();
            });
            done.wait(false);
        }
        // Many at once, more than there are threads.
        for (int i = 0; i < 1000; ++i) pool.post([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1200);
}

TEST(BlockingPool, TasksBeyondTheCapWaitForAThread) {
    Gate gate;
    std::atomic<int> runs{0};
    {
        BlockingPool pool(3);
        for (int i = 0; i < 5; ++i) {
            pool.post([&] {
                gate.pass();
                ++runs;
            });
        }
        ASSERT_TRUE(gate.wait_for_waiting(3));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(gate.waiting(), 3);
        gate.open();
    }
    EXPECT_EQ(runs, 5);
}

// Starts `allowed` threads, then fails as std::thread does under a TasksMax limit, until allowed
// is raised again.
struct LimitedStarter {
    std::atomic<int>& allowed;
    std::atomic<int>& refused;

    std::thread operator()(std::function<void()> loop) const {
        if (allowed.fetch_sub(1) <= 0) {
            ++allowed;
            ++refused;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
        return std::thread(std::move(loop));
    }
};

TEST(BlockingPool, AThreadThatCannotStartLeavesTheTaskQueuedForTheOthers) {
    Gate gate;
    std::atomic<int> runs{0};
    std::atomic<int> allowed{2};
    std::atomic<int> refused{0};
    {
        BlockingPool pool(8, LimitedStarter{allowed, refused});
        for (int i = 0; i < 6; ++i) {
            EXPECT_NO_THROW(pool.post([&] {
                gate.pass();
                ++runs;
            }));
        }
        ASSERT_TRUE(gate.wait_for_waiting(2));
        EXPECT_EQ(refused, 4);
        gate.open();
    }
    EXPECT_EQ(runs, 6);
}

TEST(BlockingPool, APoolWithNoThreadStartsOneAtTheNextPost) {
    std::atomic<int> runs{0};
    std::atomic<int> allowed{0};
    std::atomic<int> refused{0};
    {
        BlockingPool pool(4, LimitedStarter{allowed, refused});
        EXPECT_NO_THROW(pool.post([&] { ++runs; }));
        EXPECT_EQ(runs, 0);
        allowed = 1;
        pool.post([&] { ++runs; });
    }
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace bookdrop
