#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/async.hpp"
#include "tests/common/wait.hpp"

namespace {

using namespace zv::async;

struct Tally {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  int wrong = 0;
};

// Spawned tasks run on strands, whose executors are reference counted: every
// wait on the blocking pool must leave those counts as it found them.
TEST(RunBlocking, FromSpawnedTasksAgainAndAgain) {
  Tally tally;
  {
    Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 2});
    constexpr int kTasks = 300;
    auto task = [](Tally& t, int k) -> Task<void> {
      auto r = co_await run_blocking([k] { return k * 2; });
      auto again = co_await run_blocking([k] { return k + 1; });
      std::lock_guard lock(t.m);
      if (!r.ok() || *r != k * 2 || !again.ok() || *again != k + 1) ++t.wrong;
      ++t.done;
      t.cv.notify_all();
    };
    for (int k = 0; k < kTasks; ++k) spawn(rt.executor(), task(tally, k));
    std::unique_lock lock(tally.m);
    ASSERT_TRUE(tally.cv.wait_for(lock, zv::test::kWaitLimit, [&] { return tally.done == kTasks; }))
        << "only " << tally.done << " of " << kTasks << " tasks finished";
  }
  EXPECT_EQ(tally.wrong, 0);
}

}  // namespace
