/*
 * Hands log records to the installed sinks. The active set is an immutable snapshot behind a
 * mutex: installing builds a new one and swaps the pointer, while writing copies the pointer and
 * runs the sinks after the lock is released. An atomic copy of the level lets callers skip
 * formatting without taking the lock. A capture uses the same path, installing one sink that fills
 * its own guarded list.
 */
#include "base/log.hpp"

#include <atomic>
#include <memory>

#include "base/thread_safety.hpp"

namespace zv::log {
namespace {

struct Sinks {
  std::vector<Sink> sinks;
  Level min_level = Level::Debug;
};

zv::Mutex g_mutex;
std::shared_ptr<const Sinks> g_sinks GUARDED_BY(g_mutex);
// One above Error, 4 + 1 = 5, so enabled() is false for every level until sinks are installed.
std::atomic<int> g_min_level{static_cast<int>(Level::Error) + 1};  // nothing passes

std::shared_ptr<const Sinks> current() {
  zv::MutexLock lock(g_mutex);
  return g_sinks;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void set_sinks(std::vector<Sink> sinks, Level min_level) {
  auto next = std::make_shared<Sinks>();
  // Read before the move below empties the vector.
  const bool none = sinks.empty();
  next->sinks = std::move(sinks);
  next->min_level = min_level;
  zv::MutexLock lock(g_mutex);
  g_sinks = none ? nullptr : std::move(next);
  g_min_level = none ? static_cast<int>(Level::Error) + 1 : static_cast<int>(min_level);
}

bool enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(); }

void write(Level level, std::string_view target, std::string message) {
  auto sinks = current();
  // Tested again against the snapshot, since the sinks may have changed after enabled() was asked.
  if (!sinks || level < sinks->min_level) return;
  const Record record{level, target, message, std::chrono::system_clock::now()};
  // A sink that throws must not take the caller down with it.
  for (const auto& sink : sinks->sinks) {
    try {
      sink(record);
    } catch (...) {
    }
  }
}

struct Capture::State {
  mutable zv::Mutex mutex;
  std::vector<Line> lines GUARDED_BY(mutex);
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The sink shares ownership of the state, so a write still holding the old snapshot after the
  // capture is destroyed has a live list to append to.
  auto state = state_;
  set_sinks({[state](const Record& r) {
              zv::MutexLock lock(state->mutex);
              // The record only views its texts, so they are copied to outlive the call.
              state->lines.push_back({r.level, std::string(r.target), std::string(r.message)});
            }},
            Level::Trace);
}

Capture::~Capture() { set_sinks({}); }

std::vector<Capture::Line> Capture::lines() const {
  zv::MutexLock lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> Capture::messages(Level level) const {
  std::vector<std::string> out;
  for (const auto& line : lines())
    if (line.level == level) out.push_back(line.message);
  return out;
}

bool Capture::contains(std::string_view text) const {
  for (const auto& line : lines())
    if (line.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace zv::log
