// The async runtime: one io_context run by a small fixed pool of worker
// threads, a separate pool for blocking work, and the few primitives the
// rest of the program builds on (locks that may be held across co_await,
// one-shot slots, queues, abortable tasks, time-outs, intervals).
//
// Every wait in here can be cancelled through asio's per-operation
// cancellation, so `with_timeout` and `TaskHandle::abort` work on them. A
// cancelled wait throws boost::system::system_error(operation_aborted) in
// the awaiting coroutine and leaves the primitive as if it had never been
// awaited.
//
// Coroutine lambdas must not capture: the lambda object dies before the
// coroutine runs. Pass what the coroutine needs as parameters instead.
//
// g++ 12 destroys a lambda that is a temporary inside a co_await expression
// twice. Such a lambda (a job for run_blocking, say) may capture only by
// reference or trivially destructible values; otherwise name it first:
//   auto job = [client, url] { return client.send(...); };
//   auto r = co_await run_blocking(std::move(job));
//
// g++ 12 miscompiles co_await inside a loop condition (`while (co_await
// rx.recv())` crashed); await into a local inside the loop body instead, and
// build braced JSON arguments in a statement of their own before awaiting.
// tests/scripts/coroutine_traps.py refuses the first three shapes in CI.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/thread_safety.hpp"

namespace zv::async {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// ---------------------------------------------------------------------------
// Runtime

class Runtime {
 public:
  struct Options {
    unsigned workers = 2;
    unsigned blocking_threads = 8;
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the workers and the blocking pool and joins them. Tasks still
  // suspended are destroyed with the io_context.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // What the runtime's tasks are spawned on; a component that starts tasks of
  // its own is given it (or its caller's) at construction.
  Executor executor();
  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

// Starts `task` detached on a strand of its own. An exception that leaves the
// task is logged, never rethrown. There is no runtime to fall back on: `ex`
// is the caller's, inside a coroutine `co_await asio::this_coro::executor`.
// The strand is never one nested in a strand of `ex`: a task spawned from
// inside another runs beside it, not after it.
void spawn(Executor ex, Task<void> task);

// Handle of a spawned task that can be aborted. Dropping the handle leaves the
// task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Cancels the task at its current or next wait. Harmless once finished.
  void abort() const;
  bool is_finished() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

  struct State;

 private:
  friend TaskHandle spawn_abortable(Executor ex, Task<void> task);
  std::shared_ptr<State> s_;
};

TaskHandle spawn_abortable(Executor ex, Task<void> task);

namespace detail {
void log_task_exception(std::exception_ptr e);
std::string describe_exception(std::exception_ptr e);
}  // namespace detail

// Runs `task` to completion on the calling thread (it gets a private
// io_context for the duration) and returns its value; rethrows its exception.
template <class T>
T block_on(Task<T> task) {
  asio::io_context ctx(1);
  auto guard = asio::make_work_guard(ctx);
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  std::exception_ptr failure;
  auto run = [](Task<T> t, decltype(out)& o) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      o = true;
    } else {
      o.emplace(co_await std::move(t));
    }
  };
  asio::co_spawn(ctx, run(std::move(task), out), [&](std::exception_ptr e) {
    failure = e;
    guard.reset();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// ---------------------------------------------------------------------------
// Blocking pool

namespace detail {

// The blocking pool belongs to the io_context whose tasks await it, so that
// any io_context (the runtime's, block_on's) can run blocking work. Its
// threads start on demand, up to the limit: a program that never blocks
// pays for none, and one job at a time needs one thread.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx, unsigned threads = 4);

  // Runs `job` on a pool thread. The job calls done() once its work is over,
  // before it hands its result on, so that a caller that goes on to post the
  // next job finds the thread free.
  template <class Job>
  void post(Job job) {
    if (!pool_) return;  // shut down: the job and the task awaiting it go here
    grow();
    asio::post(*pool_, std::move(job));
  }
  void done() { busy_.fetch_sub(1); }
  // Threads started so far.
  unsigned threads() const;

 private:
  void grow();
  void shutdown() override;
  // No threads of its own: ours attach to it. Gone at shutdown, with the
  // jobs it still held and the tasks awaiting them, while the io_context's
  // other services (a task's strand) still exist.
  std::unique_ptr<asio::thread_pool> pool_ = std::make_unique<asio::thread_pool>(0);
  unsigned max_threads_;
  mutable zv::Mutex mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::atomic<unsigned> busy_{0};  // jobs posted and not yet finished
  bool stopped_ GUARDED_BY(mutex_) = false;
};

BlockingPool& blocking_pool_for(const Executor& ex);

template <class R, class F>
Result<R> invoke_caught(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Result<R>();
    } else {
      return Result<R>(fn());
    }
  } catch (...) {
    return err(describe_exception(std::current_exception()));
  }
}

}  // namespace detail

// Runs `fn` on the blocking pool and awaits it. The error side holds the
// description of a job that did not return ("task panicked: …"), which
// callers put into their "… join error: …" texts. The job itself cannot be
// cancelled: a cancelled caller still waits for it.
template <class F, class R = std::invoke_result_t<F&>>
Task<Result<R>> run_blocking(F fn) {
  Executor ex = co_await asio::this_coro::executor;
  detail::BlockingPool& pool = detail::blocking_pool_for(ex);
  // The initiation lambda captures by reference only (see the top of this
  // file): a copied executor would lose a reference count.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<R>)>(
      [&pool, &ex](auto handler, F job) {
        pool.post([&pool, handler = std::move(handler), job = std::move(job), ex]() mutable {
          Result<R> out = detail::invoke_caught<R>(job);
          pool.done();
          auto hex = asio::get_associated_executor(handler, ex);
          asio::post(hex, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// As run_blocking, for a job that returns a Result<V, E>: its own Result, not
// one nested in another. A job that did not return gives an E made from the
// description ("task panicked: …"), of code Other.
template <class F, class R = std::invoke_result_t<F&>>
requires is_result_v<R> Task<R> run_blocking_result(F fn) {
  Result<R> out = co_await run_blocking(std::move(fn));
  if (!out) {
    R failed = typename R::error_type(std::move(out).take_error());
    co_return failed;
  }
  co_return std::move(out).value();
}

// ---------------------------------------------------------------------------
// Waiting primitives

namespace detail {

// One suspended wait. Completion is always posted to the waiter's own
// executor, never run inline under the primitive's lock.
// (The handler is only ever move-constructed: assigning an
// any_completion_handler recurses without end in this asio version.)
template <class V>
struct Waiter {
  std::uint64_t id = 0;
  Executor ex;
  asio::cancellation_slot slot;
  asio::any_completion_handler<void(ErrorCode, V)> handler;

  template <class Handler>
  explicit Waiter(Handler&& h)
      : ex(asio::get_associated_executor(h, asio::system_executor())),
        slot(asio::get_associated_cancellation_slot(h)),
        handler(std::forward<Handler>(h)) {}
};

template <class V>
void complete(std::unique_ptr<Waiter<V>> w, ErrorCode ec, V value) {
  Executor ex = w->ex;
  asio::post(ex, [w = std::move(w), ec, value = std::move(value)]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    auto handler = std::move(w->handler);
    w.reset();
    std::move(handler)(ec, std::move(value));
  });
}

// FIFO list of waiters, guarded by the owning state's `m`. A cancelled waiter
// is removed under that lock; one that was already handed its value is left
// alone, so a cancellation racing a hand-over never loses the value.
template <class V>
class WaitList {
 public:
  bool empty() const { return list_.empty(); }

  std::unique_ptr<Waiter<V>> pop_front() {
    if (list_.empty()) return nullptr;
    auto w = std::move(list_.front());
    list_.pop_front();
    return w;
  }

  std::unique_ptr<Waiter<V>> take(std::uint64_t id) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if ((*it)->id == id) {
        auto w = std::move(*it);
        list_.erase(it);
        return w;
      }
    }
    return nullptr;
  }

  // `State` has members `m` and `waiters`, this list.
  template <class State, class Handler>
  void push(const std::shared_ptr<State>& state, Handler&& handler) REQUIRES(state->m) {
    auto w = std::make_unique<Waiter<V>>(std::forward<Handler>(handler));
    w->id = ++next_id_;
    if (w->slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      std::uint64_t id = w->id;
      w->slot.assign([weak, id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_ptr<Waiter<V>> gone;
        {
          zv::MutexLock lock(s->m);
          gone = s->waiters.take(id);
        }
        if (gone) complete(std::move(gone), asio::error::operation_aborted, V{});
      });
    }
    list_.push_back(std::move(w));
  }

 private:
  std::list<std::unique_ptr<Waiter<V>>> list_;
  std::uint64_t next_id_ = 0;
};

}  // namespace detail

// A held lock's guard that has let go is spent: clang's consumed analysis
// (-Werror=consumed in the clang tree) refuses a use of it after its
// consuming unlock. A guard whose state the analysis cannot follow (one
// handed over by reference, one just out of a co_await) counts as held.
// The analysis loses its way when a guard is used in a loop that awaits and
// unlocked after that loop: let such a guard end with its scope instead.
#if defined(__clang__)
#define ZV_CONSUMABLE __attribute__((consumable(unconsumed)))
#define ZV_WHILE_HELD __attribute__((callable_when("unconsumed", "unknown")))
#define ZV_CONSUMES __attribute__((set_typestate(consumed)))
#else
#define ZV_CONSUMABLE
#define ZV_WHILE_HELD
#define ZV_CONSUMES
#endif

// A lock that may be held across co_await. Waiters are served in arrival
// order; a cancelled wait leaves the queue without ever owning the lock.
class AsyncMutex {
  struct State;

 public:
  // Only the mutex makes one; `std::move(guard).unlock()` lets go before
  // the guard is dropped.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        s_ = std::move(other.s_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void unlock() && { release(); }
    explicit operator bool() const { return static_cast<bool>(s_); }

   private:
    friend class AsyncMutex;
    // The empty value a cancelled wait completes with.
    friend class detail::WaitList<Guard>;
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void release();
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, Guard)>(
        [s = s_](auto handler) {
          zv::MutexLock lock(s->m);
          if (!s->locked) {
            s->locked = true;
            lock.unlock();
            detail::complete(std::make_unique<detail::Waiter<Guard>>(std::move(handler)), {},
                             Guard(s));
            return;
          }
          s->waiters.push(s, std::move(handler));
        },
        token);
  }

  Task<Guard> lock() { return async_lock(asio::use_awaitable); }
  std::optional<Guard> try_lock();

 private:
  struct State {
    zv::Mutex m;
    bool locked GUARDED_BY(m) = false;
    detail::WaitList<Guard> waiters GUARDED_BY(m);
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// Channels. Why not asio's experimental concurrent_channel: its buffer has a
// size fixed at construction, beyond which a sender waits or try_send fails,
// and it ends only by an explicit close. Ours never make a sender wait, so a
// plain thread (the main loop, a blocking job) sends without an executor; a
// queue closes by itself when its last sender goes, which is how a reader
// learns that its peers are done; a slow reader's queue drops by its owner's
// rule (send_bounded) instead of holding the sender back. The slot and the
// queue share one receive path (detail::async_receive) and one wait list.
//
// One-shot slot: one value from a sender to a receiver. The sender never
// waits, so a plain thread may send; the receiver either awaits or polls.

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

// What a receiver is served at once under its state's lock: the value, or
// nullopt for a closed slot or queue. None (the outer nullopt): it waits.
template <class T>
using Served = std::optional<std::optional<T>>;

template <class T>
struct OneShotState {
  zv::Mutex m;
  std::optional<T> value GUARDED_BY(m);
  bool sender_alive GUARDED_BY(m) = true;
  bool receiver_alive GUARDED_BY(m) = true;
  WaitList<std::optional<T>> waiters GUARDED_BY(m);

  Served<T> serve() REQUIRES(m) {
    if (!value && sender_alive) return std::nullopt;
    std::optional<T> v = std::move(value);
    value.reset();
    return Served<T>(std::in_place, std::move(v));
  }
};

// The receive path of the one-shot slot and the queue alike: the state's
// serve() looks at it under its lock; a receiver that is not served waits in
// the state's list until a sender completes it (or the wait is cancelled).
template <class T, class State, class Token>
auto async_receive(const std::shared_ptr<State>& state, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode, std::optional<T>)>(
      [s = state](auto handler) {
        using W = Waiter<std::optional<T>>;
        if (!s) {
          complete(std::make_unique<W>(std::move(handler)), {}, std::optional<T>());
          return;
        }
        zv::MutexLock lock(s->m);
        if (Served<T> now = s->serve()) {
          lock.unlock();
          complete(std::make_unique<W>(std::move(handler)), {}, std::move(*now));
          return;
        }
        s->waiters.push(s, std::move(handler));
      },
      token);
}
}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Hands the value over; false when the receiver is gone (the value is
  // dropped) or this sender was already used.
  bool send(T value) {
    auto s = std::move(s_);
    if (!s) return false;
    zv::MutexLock lock(s->m);
    s->sender_alive = false;
    if (!s->receiver_alive) return false;
    if (auto w = s->waiters.pop_front()) {
      lock.unlock();
      detail::complete(std::move(w), {}, std::optional<T>(std::move(value)));
    } else {
      s->value.emplace(std::move(value));
    }
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    zv::MutexLock lock(s_->m);
    return !s_->receiver_alive;
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    zv::MutexLock lock(s->m);
    s->sender_alive = false;
    if (auto w = s->waiters.pop_front()) {
      lock.unlock();
      detail::complete(std::move(w), {}, std::optional<T>());
    }
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  enum class Poll { ready, empty, closed };

  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  template <class Token>
  auto async_recv(Token&& token) {
    return detail::async_receive<T>(s_, std::forward<Token>(token));
  }

  // The value, or nullopt when the sender went away without sending.
  Task<std::optional<T>> recv() { return async_recv(asio::use_awaitable); }

  // Never waits: for plain threads that poll.
  Poll try_recv(T& out) {
    if (!s_) return Poll::closed;
    zv::MutexLock lock(s_->m);
    if (s_->value) {
      out = std::move(*s_->value);
      s_->value.reset();
      s_->sender_alive = false;
      return Poll::ready;
    }
    return s_->sender_alive ? Poll::empty : Poll::closed;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    zv::MutexLock lock(s->m);
    s->receiver_alive = false;
    s->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Unbounded multi-producer queue. It closes when its last sender goes: the
// receiver then gets what is still queued and after that nullopt.

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct QueueState {
  zv::Mutex m;
  std::deque<T> items GUARDED_BY(m);
  std::size_t senders GUARDED_BY(m) = 1;
  bool receiver_alive GUARDED_BY(m) = true;
  WaitList<std::optional<T>> waiters GUARDED_BY(m);

  Served<T> serve() REQUIRES(m) {
    if (items.empty() && senders > 0) return std::nullopt;
    std::optional<T> v;
    if (!items.empty()) {
      v.emplace(std::move(items.front()));
      items.pop_front();
    }
    return Served<T>(std::in_place, std::move(v));
  }
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      zv::MutexLock lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // Never waits. False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    return send_bounded(std::move(value), SIZE_MAX, [](const T&) { return false; });
  }

  // The same for a queue that a peer fills faster than it is read: while
  // `limit` items wait, the oldest one that `droppable` allows to lose makes
  // room; when none may go, a droppable new item is dropped itself and any
  // other still queued. False when the receiver is gone.
  template <class Droppable>
  bool send_bounded(T value, std::size_t limit, Droppable&& droppable) const {
    if (!s_) return false;
    zv::MutexLock lock(s_->m);
    if (!s_->receiver_alive) return false;
    if (auto w = s_->waiters.pop_front()) {
      lock.unlock();
      detail::complete(std::move(w), {}, std::optional<T>(std::move(value)));
      return true;
    }
    if (s_->items.size() >= limit) {
      auto it = std::find_if(s_->items.begin(), s_->items.end(), droppable);
      if (it != s_->items.end())
        s_->items.erase(it);
      else if (droppable(std::as_const(value)))
        return true;
    }
    s_->items.push_back(std::move(value));
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    zv::MutexLock lock(s_->m);
    return !s_->receiver_alive;
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    zv::MutexLock lock(s->m);
    if (--s->senders > 0) return;
    if (auto w = s->waiters.pop_front()) {
      lock.unlock();
      detail::complete(std::move(w), {}, std::optional<T>());
    }
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  template <class Token>
  auto async_recv(Token&& token) {
    return detail::async_receive<T>(s_, std::forward<Token>(token));
  }

  // The next item, or nullopt once the queue is closed and empty.
  Task<std::optional<T>> recv() { return async_recv(asio::use_awaitable); }

  // Never waits.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    zv::MutexLock lock(s_->m);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    return v;
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    zv::MutexLock lock(s->m);
    s->receiver_alive = false;
    s->items.clear();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Timers

Task<void> sleep_for(Duration d);

namespace detail {

// The limit of with_timeout, and its end when the operation finishes first.
// Asio's epoll reactor (Boost 1.81) leaves its timerfd set for a cancelled
// timer that was the earliest, so a thread waiting in epoll_wait would wake
// at the limit's time for nothing (every sample's 2 s limit, say). `finish`
// cancels the limit and at once schedules a wait that is already due, which
// sets the timerfd anew: the thread the cancel wakes anyway finds both.
struct Limit {
  asio::steady_timer timer;
  bool finished = false;  // the operation ended first

  Limit(Executor ex, Duration limit) : timer(std::move(ex), limit) {}
  void finish();
  // Ends normally when the operation finished first; throws Expired at the
  // limit, and the cancellation of an outside abort as any wait does.
  Task<void> wait();
};
struct Expired {};

}  // namespace detail

// Runs `op` with a time limit. On time-out the operation is cancelled and,
// once it has wound down, nullopt (false for void) is returned. An operation
// that throws counts as not finished: the limit then runs out.
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(Duration limit, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<T> out;
  detail::Limit bound(co_await asio::this_coro::executor, limit);
  auto run = [](Task<T> t, std::optional<T>& o, detail::Limit& l) -> Task<void> {
    std::exception_ptr failed;
    try {
      o.emplace(co_await std::move(t));
    } catch (...) {
      failed = std::current_exception();
    }
    if (!failed) l.finish();
  };
  try {
    co_await (run(std::move(op), out, bound) && bound.wait());
  } catch (const detail::Expired&) {
    co_return std::nullopt;
  }
  co_return out;
}

Task<bool> with_timeout(Duration limit, Task<void> op);

// Ticks on a fixed grid start, start+period, start+2·period, …; the first
// tick is due at `start` (now unless given, so at once). A tick that fell
// due while the owner was busy is delivered at once: missed ticks are caught
// up, not skipped.
class Interval {
 public:
  Interval(Executor ex, Duration period, Clock::time_point start = Clock::now());
  // The first tick due at once, the later ones on the grid of `origin`
  // (origin + k·period, the first of them after now) and then a period
  // apart: intervals that share an origin and a period fall due together, so
  // their owners wake once for both.
  static Interval on_grid(Executor ex, Duration period, Clock::time_point origin);
  // Waits for the next tick and returns the time it was due.
  Task<Clock::time_point> tick();

 private:
  asio::steady_timer timer_;
  Duration period_;
  Clock::time_point next_;
  // Where the tick after the first one falls, when not a period after it.
  std::optional<Clock::time_point> second_;
};

}  // namespace zv::async
