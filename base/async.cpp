/*
 * Runs coroutines on worker threads that share one io_context, with further threads for jobs that
 * block. A spawned task gets a strand of its own, and its outcome goes to log_task_exception.
 * Locks and task handles keep their state behind a shared_ptr, so a queued handler can outlive the
 * object it came from. Time limits and interval ticks are timer waits in the awaiting coroutine.
 */
#include "base/async.hpp"

#include <boost/system/system_error.hpp>

#include "base/log.hpp"

namespace zv::async {
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::async";

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.workers)), guard_(asio::make_work_guard(io_)) {
  // Must precede the first use of the pool: use_service would otherwise create one with the
  // default thread limit, and make_service throws if the context already has one.
  asio::make_service<detail::BlockingPool>(io_, options.blocking_threads);
  workers_.reserve(options.workers);
  for (unsigned i = 0; i < options.workers; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws must not end the worker.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          detail::log_task_exception(std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

Executor Runtime::executor() { return io_.get_executor(); }

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

void log_task_exception(std::exception_ptr e) {
  if (!e || is_abort(e)) return;
  log::error(kTarget, "[async] detached task failed: {}", describe_exception(e));
}

BlockingPool::BlockingPool(asio::execution_context& ctx, unsigned threads)
    : asio::execution_context::service(ctx), max_threads_(threads == 0 ? 1 : threads) {}

// Called before the job is posted, so busy counts that job too. The first post sees busy 1 against
// 0 threads and starts one; a post after done() sees 1 against 1 and reuses it; an overlapping
// post sees 2 against 1 and starts a second.
void BlockingPool::grow() {
  const unsigned busy = busy_.fetch_add(1) + 1;
  zv::MutexLock lock(mutex_);
  if (stopped_ || busy <= threads_.size() || threads_.size() >= max_threads_) return;
  threads_.emplace_back([this] { pool_->attach(); });
}

unsigned BlockingPool::threads() const {
  zv::MutexLock lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

void BlockingPool::shutdown() {
  std::vector<std::thread> started;
  {
    zv::MutexLock lock(mutex_);
    stopped_ = true;
    // The threads are moved out so that the joins run without mutex_, which a concurrent grow()
    // needs. stopped_ keeps grow() from adding a thread that nobody would join, and pool_ must
    // outlive the joins because the threads run inside it.
    started.swap(threads_);
  }
  pool_->stop();
  for (auto& t : started) t.join();
  pool_.reset();
}

BlockingPool& blocking_pool_for(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPool>(ctx);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Tasks

namespace {

// A coroutine's executor is the strand it was spawned on: the new task's
// strand goes on what that strand runs on.
Executor unstranded(Executor ex) {
  while (const auto* strand = ex.target<asio::strand<Executor>>()) {
    Executor inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

}  // namespace

void spawn(Executor ex, Task<void> task) {
  asio::co_spawn(asio::make_strand(unstranded(std::move(ex))), std::move(task),
                 [](std::exception_ptr e) { detail::log_task_exception(e); });
}

struct TaskHandle::State {
  explicit State(Executor ex) : strand(asio::make_strand(unstranded(std::move(ex)))) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // used on `strand` only
  std::atomic<bool> finished{false};
};

TaskHandle spawn_abortable(Executor ex, Task<void> task) {
  TaskHandle h;
  h.s_ = std::make_shared<TaskHandle::State>(ex);
  auto s = h.s_;
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   s->finished = true;
                   detail::log_task_exception(e);
                 }));
  return h;
}

void TaskHandle::abort() const {
  if (!s_) return;
  // The signal may only be emitted where the task runs.
  asio::post(s_->strand, [s = s_] {
    if (!s->finished) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return !s_ || s_->finished.load(); }

// ---------------------------------------------------------------------------
// AsyncMutex

void AsyncMutex::Guard::release() {
  auto s = std::move(s_);
  if (!s) return;
  zv::MutexLock lock(s->m);
  if (auto next = s->waiters.pop_front()) {
    // Ownership passes straight to the next waiter; `locked` stays set.
    lock.unlock();
    detail::complete(std::move(next), {}, Guard(s));
    return;
  }
  s->locked = false;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  zv::MutexLock lock(s_->m);
  // Waiters exist only while locked is true, so try_lock cannot overtake them.
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

// ---------------------------------------------------------------------------
// Timers

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

void Limit::finish() {
  // Set before the cancel, so that wait() can tell this cancellation from an outside abort.
  finished = true;
  timer.cancel();
  auto due = std::make_shared<asio::steady_timer>(timer.get_executor(), Clock::now());
  due->async_wait([due](ErrorCode) {});
}

Task<void> Limit::wait() {
  if (finished) co_return;  // the operation ended before the wait could begin
  ErrorCode ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) throw Expired{};
  if (!finished) throw boost::system::system_error(ec);  // aborted from outside
}

}  // namespace detail

Task<bool> with_timeout(Duration limit, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  detail::Limit bound(co_await asio::this_coro::executor, limit);
  // Swallows the operation's exception because && cancels the other side when one throws, and
  // throws multiple_exceptions when both do. A timed-out operation usually ends by throwing
  // operation_aborted; if that escaped, the catch for Expired below would not match.
  auto run = [](Task<void> t, detail::Limit& l) -> Task<void> {
    std::exception_ptr failed;
    try {
      co_await std::move(t);
    } catch (...) {
      failed = std::current_exception();
    }
    if (!failed) l.finish();
  };
  try {
    co_await (run(std::move(op), bound) && bound.wait());
  } catch (const detail::Expired&) {
    co_return false;
  }
  co_return true;
}

Interval::Interval(Executor ex, Duration period, Clock::time_point start)
    : timer_(std::move(ex)), period_(period), next_(start) {}

Interval Interval::on_grid(Executor ex, Duration period, Clock::time_point origin) {
  Interval ticks(std::move(ex), period);
  if (period > Duration::zero()) {
    // The first grid point after the first tick, whichever side of it the
    // origin lies.
    const auto steps = (ticks.next_ - origin) / period;
    // With origin 0, period 10 and now 25, steps is 2 and second starts at 20, then moves to 30.
    // With origin 42, the division truncates to -1 and gives 32, already the first point after 25.
    Clock::time_point second = origin + steps * period;
    while (second <= ticks.next_) second += period;
    while (second - period > ticks.next_) second -= period;
    ticks.second_ = second;
  }
  return ticks;
}

Task<Clock::time_point> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  const Clock::time_point due = next_;
  // Advances from the due time, not from now, so late calls do not shift the grid. A cancelled
  // wait throws before this line, leaving the same tick due.
  next_ = second_ ? *second_ : next_ + period_;
  second_.reset();
  co_return due;
}

}  // namespace zv::async
