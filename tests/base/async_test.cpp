#include "base/async.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/http.hpp"
#include "base/log.hpp"
#include "tests/common/wait.hpp"

namespace zv::async {
namespace {

using namespace std::chrono_literals;
using zv::test::kWaitLimit;
using zv::test::wait_until;

// Lets every handler already queued on a single-threaded context run first.
Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Yields until `done()` holds, a bounded number of times: on a single-threaded
// context every handler that can run has run long before the bound.
template <class Done>
Task<bool> yield_until(Done done) {
  for (int i = 0; i < 100000; ++i) {
    if (done()) co_return true;
    co_await yield_now();
  }
  co_return done();
}

// block_on with the suite's wait limit: the operation's value, or nullopt
// and a test failure when it did not finish in time.
template <class T>
std::optional<T> within_limit(Task<T> op) {
  auto r = block_on(with_timeout(kWaitLimit, std::move(op)));
  if (!r) ADD_FAILURE() << "gave up after " << kWaitLimit.count() << " s";
  return r;
}
bool within_limit(Task<void> op) {
  const bool finished = block_on(with_timeout(kWaitLimit, std::move(op)));
  if (!finished) ADD_FAILURE() << "gave up after " << kWaitLimit.count() << " s";
  return finished;
}

Task<void> fifo_waiter(AsyncMutex& m, int index, std::vector<int>& order) {
  auto g = co_await m.lock();
  order.push_back(index);
  co_await yield_now();  // held across a suspension
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  std::vector<int> order;
  block_on([](std::vector<int>& order) -> Task<void> {
    AsyncMutex m;
    auto holder = co_await m.lock();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 6; ++i) asio::co_spawn(ex, fifo_waiter(m, i, order), asio::detached);
    co_await yield_now();  // all six are queued now
    std::move(holder).unlock();
    auto all_in = [&order] { return order.size() == 6; };
    const bool all = co_await yield_until(all_in);
    EXPECT_TRUE(all) << order.size() << " of 6 waiters got the lock";
  }(order));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

Task<void> counting_worker(AsyncMutex& m, int& counter, std::atomic<int>& inside,
                           std::atomic<int>& max_inside, Sender<int> done) {
  for (int round = 0; round < 20; ++round) {
    auto g = co_await m.lock();
    int now = ++inside;
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    const int before = counter;
    co_await sleep_for(50us);  // other workers run meanwhile on the other threads
    counter = before + 1;
    --inside;
  }
  done.send(1);
}

TEST(AsyncMutex, HeldAcrossWaitsExcludesOtherTasks) {
  Runtime rt({.workers = 2});
  AsyncMutex m;
  int counter = 0;
  std::atomic<int> inside{0}, max_inside{0};
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 4; ++i)
    spawn(rt.executor(), counting_worker(m, counter, inside, max_inside, tx));
  tx = Sender<int>();  // the queue closes once every worker is through
  auto finished = within_limit([](Receiver<int>& rx) -> Task<int> {
    int n = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      ++n;
    }
    co_return n;
  }(rx));
  ASSERT_EQ(finished, std::optional<int>(4));
  EXPECT_EQ(counter, 80);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncMutex, CancelledWaitNeverOwnsTheLock) {
  block_on([]() -> Task<void> {
    AsyncMutex m;
    auto holder = co_await m.lock();

    // A waiter that gives up while the lock is held.
    auto timed = co_await with_timeout(5ms, m.lock());
    EXPECT_FALSE(timed.has_value());

    // A waiter queued behind the abandoned one still gets the lock, and after
    // it nobody holds it.
    bool later_got_it = false;
    auto later = [](AsyncMutex& m, bool& flag) -> Task<void> {
      auto g = co_await m.lock();
      flag = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, later(m, later_got_it), asio::detached);
    co_await yield_now();
    std::move(holder).unlock();
    auto got_it = [&later_got_it] { return later_got_it; };
    const bool got = co_await yield_until(got_it);
    EXPECT_TRUE(got) << "the later waiter never got the lock";
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueue) {
  Runtime rt;
  AsyncMutex m;
  auto holder = block_on(m.lock());
  auto [gone_tx, gone_rx] = oneshot<int>();
  auto waiter = [](AsyncMutex& m, [[maybe_unused]] OneShotSender<int> gone) -> Task<void> {
    auto g = co_await m.lock();
    ADD_FAILURE() << "an aborted waiter must not get the lock";
  };
  TaskHandle h = spawn_abortable(rt.executor(), waiter(m, std::move(gone_tx)));
  h.abort();
  // The task frame (and with it the sender) is gone once the task has ended.
  auto gone = within_limit(gone_rx.recv());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  std::move(holder).unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(WithTimeout, CancelsTheOperation) {
  block_on([]() -> Task<void> {
    auto [tx, rx] = oneshot<int>();  // never sent while the operation waits
    bool saw_cancel = false;
    auto op = [](OneShotReceiver<int>& rx, bool& saw) -> Task<int> {
      try {
        auto v = co_await rx.recv();
        co_return v.value_or(-1);
      } catch (const boost::system::system_error& e) {
        saw = e.code() == asio::error::operation_aborted;
        throw;
      }
    };
    auto r = co_await with_timeout(5ms, op(rx, saw_cancel));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(saw_cancel);

    // The receiver is still usable after the abandoned wait.
    tx.send(7);
    auto again = co_await with_timeout(10s, op(rx, saw_cancel));
    EXPECT_EQ(again, std::optional<int>(7));

    EXPECT_FALSE(co_await with_timeout(5ms, sleep_for(1h)));
    EXPECT_TRUE(co_await with_timeout(10s, sleep_for(0ms)));
  }());
}

// An operation done before it ever waits ends the call at once, not at the
// limit: the limit's wait may not have begun when the operation is over.
TEST(WithTimeout, AnOperationThatNeverWaitsEndsAtOnce) {
  auto at_once = []() -> Task<int> { co_return 5; };
  auto value = within_limit(with_timeout(1h, at_once()));
  ASSERT_TRUE(value.has_value()) << "the call waited for its limit";
  EXPECT_EQ(*value, std::optional<int>(5));
  auto nothing = []() -> Task<void> { co_return; };
  auto done = within_limit(with_timeout(1h, nothing()));
  ASSERT_TRUE(done.has_value()) << "the call waited for its limit";
  EXPECT_TRUE(*done);
}

TEST(WithTimeout, AFailedOperationWaitsOutItsLimitAndAnAbortStillEndsTheTask) {
  block_on([]() -> Task<void> {
    auto failing = []() -> Task<int> {
      throw std::runtime_error("broken");
      co_return 1;
    };
    EXPECT_FALSE((co_await with_timeout(5ms, failing())).has_value());
  }());
  Runtime rt;
  auto [gone_tx, gone_rx] = oneshot<int>();
  auto waiting = [](OneShotSender<int> keep) -> Task<void> {
    (void)keep;  // dropped with the frame
    (void)co_await with_timeout(1h, sleep_for(1h));
    ADD_FAILURE() << "an aborted task went on after its wait";
  };
  TaskHandle h = spawn_abortable(rt.executor(), waiting(std::move(gone_tx)));
  h.abort();
  auto gone = within_limit(gone_rx.recv());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

namespace {

// The time left on each timerfd of this process, by descriptor.
std::map<int, std::chrono::nanoseconds> timerfds() {
  std::map<int, std::chrono::nanoseconds> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string() != "anon_inode:[timerfd]") continue;
    const int fd = std::stoi(entry.path().filename().string());
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      long long sec = 0, nsec = 0;
      if (std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &sec, &nsec) == 2)
        out[fd] = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
    }
  }
  return out;
}

}  // namespace

// An operation that beats its limit leaves the reactor's timer set for
// nothing of the limit's: no thread wakes at the limit's time. Read from the
// kernel's own record of the io_context's timerfd, so no clock is judged.
TEST(WithTimeout, AFinishedOperationLeavesNoTimerSetForItsLimit) {
  const auto before = timerfds();
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [](bool& d) -> Task<void> {
        // The limit is the earliest timer: the reactor's timerfd is set for it.
        d = (co_await with_timeout(60s, sleep_for(0ms)));
      }(done),
      asio::detached);
  io.run();
  ASSERT_TRUE(done);
  int seen = 0;
  for (const auto& [fd, left] : timerfds()) {
    if (before.count(fd)) continue;  // not this io_context's
    ++seen;
    // With no timer left asio sets its timerfd five minutes ahead (or not at
    // all); set for the limit it would show up to 60 s.
    EXPECT_TRUE(left == std::chrono::nanoseconds::zero() || left > 120s)
        << "the timerfd is still set for the limit: " << left.count() << " ns left";
  }
  EXPECT_EQ(seen, 1);
}

TEST(BlockOn, RunsOnTheCallingThreadAndRethrows) {
  Runtime rt;
  const auto main_id = std::this_thread::get_id();
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send("from a plain thread"); });
  auto got = within_limit(
      [](OneShotReceiver<std::string>& rx, std::thread::id main_id) -> Task<std::string> {
        EXPECT_EQ(std::this_thread::get_id(), main_id);
        auto v = co_await rx.recv();
        EXPECT_EQ(std::this_thread::get_id(), main_id);
        co_return v.value_or("");
      }(rx, main_id));
  sender.join();
  EXPECT_EQ(got, std::optional<std::string>("from a plain thread"));

  auto failing = []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(block_on(failing()), std::runtime_error);
}

TEST(OneShot, DroppedSenderClosesAndPollingNeverWaits) {
  auto [tx, rx] = oneshot<int>();
  int out = 0;
  EXPECT_EQ(rx.try_recv(out), OneShotReceiver<int>::Poll::empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(out), OneShotReceiver<int>::Poll::closed);
  EXPECT_FALSE(block_on(rx.recv()).has_value());

  auto [tx2, rx2] = oneshot<int>();
  EXPECT_TRUE(tx2.send(3));
  EXPECT_EQ(rx2.try_recv(out), OneShotReceiver<int>::Poll::ready);
  EXPECT_EQ(out, 3);

  auto [tx3, rx3] = oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(4));
}

TEST(Channel, DeliversQueuedItemsThenClosesWithTheLastSender) {
  auto [tx, rx] = channel<int>();
  Sender<int> copy = tx;
  for (int i = 0; i < 3; ++i) tx.send(i);  // before anybody receives
  tx = Sender<int>();
  copy.send(3);
  std::vector<int> got;
  std::thread last([copy = std::move(copy)]() mutable {
    copy.send(4);
    copy = Sender<int>();
  });
  within_limit([](Receiver<int>& rx, std::vector<int>& got) -> Task<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
    }
  }(rx, got));
  last.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));

  auto [tx2, rx2] = channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(RunBlocking, RunsOffTheCallerAndReportsAFailedJob) {
  Runtime rt;
  block_on([]() -> Task<void> {
    const auto caller = std::this_thread::get_id();
    auto r = co_await run_blocking([caller] { return std::this_thread::get_id() != caller; });
    EXPECT_TRUE(r.ok() && *r);
    auto failed = co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(failed, Result<int>(err("task panicked: boom")));
    Status done = co_await run_blocking([] {});
    EXPECT_TRUE(done.ok());
  }());
}

TEST(RunBlocking, AJobsOwnResultComesBackUnnested) {
  Runtime rt;
  block_on([]() -> Task<void> {
    auto coded = [] { return Result<int>(err("Service reply timeout", Code::Timeout)); };
    Result<int> refused = co_await run_blocking_result(std::move(coded));
    EXPECT_EQ(refused, Result<int>(err("Service reply timeout", Code::Timeout)));
    auto seven = [] { return Result<int>(7); };
    Result<int> got = co_await run_blocking_result(std::move(seven));
    EXPECT_EQ(got, Result<int>(7));
    // A job that did not return becomes the job's own error type.
    auto thrown = []() -> http::Outcome { throw std::runtime_error("boom"); };
    http::Outcome failed = co_await run_blocking_result(std::move(thrown));
    EXPECT_FALSE(failed.ok());
    if (failed.ok()) co_return;
    EXPECT_EQ(failed.failure().message, "task panicked: boom");
    EXPECT_EQ(failed.code(), Code::Other);
    EXPECT_EQ(failed.failure().cause, http::ErrorCause::Other);
  }());
}

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0;
  bool open = false;

  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, done);  // only ends a test that would hang
  }
};

Task<void> blocked_job(Gate* gate) {
  auto job = [gate] {
    std::unique_lock lock(gate->m);
    ++gate->started;
    gate->cv.notify_all();
    gate->cv.wait(lock, [gate] { return gate->open; });
  };
  Status s = co_await run_blocking(std::move(job));
  EXPECT_TRUE(s.ok());
  std::lock_guard lock(gate->m);
  ++gate->finished;
  gate->cv.notify_all();
}

TEST(RunBlocking, ThreadsStartOnDemandUpToTheLimit) {
  Runtime rt(Runtime::Options{.workers = 1, .blocking_threads = 3});
  auto& pool = detail::blocking_pool_for(rt.executor());
  EXPECT_EQ(pool.threads(), 0u);

  // One job at a time needs one thread.
  for (int i = 0; i < 3; ++i) {
    Gate gate;
    gate.open = true;
    spawn(rt.executor(), blocked_job(&gate));
    ASSERT_TRUE(gate.wait_for([&] { return gate.finished == 1; }));
  }
  EXPECT_EQ(pool.threads(), 1u);

  // Five at once get the three threads; the other two wait their turn.
  Gate gate;
  for (int i = 0; i < 5; ++i) spawn(rt.executor(), blocked_job(&gate));
  ASSERT_TRUE(gate.wait_for([&] { return gate.started == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  ASSERT_TRUE(gate.wait_for([&] { return gate.finished == 5; }));
  EXPECT_EQ(gate.started, 5);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(RunBlocking, ARuntimeEndingWithAQueuedJobEndsTheTaskAwaitingIt) {
  // One pool thread, busy until the runtime has stopped; the second job is
  // still queued when the pool shuts down. The task awaiting it (on its
  // strand) must go with the pool, while the strand's service still exists:
  // the sanitizer tree reads a destroyed service otherwise.
  std::weak_ptr<int> held;
  std::thread opener;
  Gate gate;
  {
    Runtime rt(Runtime::Options{.workers = 1, .blocking_threads = 1});
    auto& io = static_cast<asio::io_context&>(asio::query(rt.executor(), asio::execution::context));
    auto token = std::make_shared<int>(1);
    held = token;
    spawn(rt.executor(), blocked_job(&gate));
    spawn(rt.executor(), [](std::shared_ptr<int> token) -> Task<void> {
      auto nothing = [] {};
      (void)co_await run_blocking(std::move(nothing));
      ADD_FAILURE() << "a queued job ran after its runtime stopped (" << *token << ")";
    }(std::move(token)));
    ASSERT_TRUE(gate.wait_for([&] { return gate.started == 1; }));
    opener = std::thread([&gate, &io] {
      const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
      while (!io.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      std::lock_guard lock(gate.m);
      gate.open = true;
      gate.cv.notify_all();
    });
  }
  opener.join();
  EXPECT_TRUE(held.expired());
}

TEST(Interval, TicksOnAGridAndCatchesUpMissedTicks) {
  block_on([]() -> Task<void> {
    const auto period = 20ms;
    Interval iv(co_await asio::this_coro::executor, period);
    const auto start = co_await iv.tick();
    EXPECT_EQ(co_await iv.tick(), start + period);
    std::this_thread::sleep_for(period * 3.5);  // busy: three ticks fall due meanwhile
    for (int k = 2; k <= 4; ++k) {
      auto due = co_await iv.tick();
      EXPECT_EQ(due, start + k * period);
      EXPECT_LE(due, Clock::now());
    }
    // Back on the grid: the next tick waits for its time, and no longer than
    // a loaded machine may take to wake it.
    const auto fifth = co_await iv.tick();
    EXPECT_EQ(fifth, start + 5 * period);
    const auto woke = Clock::now();
    EXPECT_GE(woke, fifth);
    EXPECT_LT(woke - fifth, 5s);
  }());
}

// The ticks after the first fall on the origin's grid, wherever the origin
// lies: long before, just before, on the first tick's own grid point, after.
// The due times a tick returns are exact, so no clock is read to judge them.
TEST(Interval, OnAGridTheFirstTickIsAtOnceAndTheOthersFallOnTheOriginsGrid) {
  block_on([]() -> Task<void> {
    const auto period = 20ms;
    struct Case {
      const char* name;
      Duration origin_from_now;
    };
    const Case cases[] = {
        {"origin six periods and a bit before", -(6 * period + 7ms)},
        {"origin just before", -3ms},
        {"origin a whole period before", -period},
        {"origin ahead", 13ms},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto origin = Clock::now() + c.origin_from_now;
      Interval iv = Interval::on_grid(co_await asio::this_coro::executor, period, origin);
      const auto first = co_await iv.tick();
      EXPECT_LE(first, Clock::now());
      const auto second = co_await iv.tick();
      EXPECT_GT(second, first);
      EXPECT_LE(second - first, period);
      EXPECT_EQ((second - origin) % period, Duration::zero()) << "the second tick is on the grid";
      EXPECT_EQ(co_await iv.tick(), second + period);
    }
  }());
}

TEST(Spawn, ExceptionIsLoggedAndAbortEndsATask) {
  log::Capture capture;
  Runtime rt;
  auto throwing = []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  spawn(rt.executor(), throwing());
  ASSERT_TRUE(wait_until(
      [&] { return capture.contains("[async] detached task failed: task panicked: boom"); },
      "the failed task's record"));

  auto [gone_tx, gone_rx] = oneshot<int>();
  auto sleeper = [](OneShotSender<int> keep) -> Task<void> {
    keep.send(1);
    co_await sleep_for(1h);
  };
  TaskHandle h = spawn_abortable(rt.executor(), sleeper(std::move(gone_tx)));
  EXPECT_EQ(within_limit(gone_rx.recv()), std::optional<std::optional<int>>(1));  // it runs
  EXPECT_FALSE(h.is_finished());
  h.abort();
  EXPECT_TRUE(wait_until([&] { return h.is_finished(); }, "the aborted task to end"));
}

// A task starts the tasks of its own work on its own executor: with two
// runtimes alive, they run on the spawner's runtime, not on the one made
// first, and beside the spawner, not queued behind it on its strand (the
// spawner holds its thread until the child has run).
TEST(Spawn, AChildRunsOnItsSpawnersRuntimeBesideIt) {
  struct Seen {
    std::thread::id thread;
    bool on_first = false;
    bool on_second = false;
  };
  struct Report {
    Seen parent, child;
    bool beside = false;
  };
  using Where = std::function<Seen()>;
  using Start = void (*)(Executor, Task<void>);
  const std::pair<const char*, Start> ways[] = {
      {"spawn", [](Executor ex, Task<void> t) { spawn(std::move(ex), std::move(t)); }},
      {"spawn_abortable",
       [](Executor ex, Task<void> t) { (void)spawn_abortable(std::move(ex), std::move(t)); }},
  };
  Runtime first({.workers = 2, .blocking_threads = 1});
  Runtime second({.workers = 2, .blocking_threads = 1});
  const Where where = [&first, &second] {
    return Seen{std::this_thread::get_id(), first.context().get_executor().running_in_this_thread(),
                second.context().get_executor().running_in_this_thread()};
  };
  auto child = [](Where where, std::shared_ptr<std::promise<Seen>> out) -> Task<void> {
    // Started at once on the spawner's thread; it goes on where its strand
    // lets it.
    co_await yield_now();
    out->set_value(where());
  };
  auto parent = [](Start start, Where where, decltype(child) make_child,
                   std::shared_ptr<std::promise<Report>> out) -> Task<void> {
    Report r;
    r.parent = where();
    Executor ex = co_await asio::this_coro::executor;
    auto seen = std::make_shared<std::promise<Seen>>();
    std::future<Seen> ran = seen->get_future();
    start(ex, make_child(where, seen));
    // Holds this thread: a child on this task's strand could not run now.
    r.beside = ran.wait_for(kWaitLimit) == std::future_status::ready;
    if (r.beside) r.child = ran.get();
    out->set_value(r);
  };
  for (const auto& [name, start] : ways) {
    SCOPED_TRACE(name);
    auto out = std::make_shared<std::promise<Report>>();
    std::future<Report> report = out->get_future();
    start(second.executor(), parent(start, where, child, out));
    ASSERT_EQ(report.wait_for(2 * kWaitLimit), std::future_status::ready);
    const Report r = report.get();
    EXPECT_TRUE(r.parent.on_second && !r.parent.on_first);
    ASSERT_TRUE(r.beside) << "the child waited for its spawner";
    EXPECT_TRUE(r.child.on_second && !r.child.on_first);
    EXPECT_NE(r.child.thread, r.parent.thread);
  }
}

}  // namespace
}  // namespace zv::async
