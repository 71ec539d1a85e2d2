// Keeps a log record that outside input can repeat at will (a refused page
// call, a blocked frame) from flooding the log: the first `burst` pass, then
// one more per `interval`; the next one that passes says how many were held
// back in between.
//
//   static zv::log::Throttle refusals(5, std::chrono::seconds(10));
//   if (auto held = refusals.admit()) log::warn(kLog, "refused ...{}", held_back_note(*held));
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/thread_safety.hpp"

namespace zv::log {

class Throttle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Throttle(
      std::size_t burst, std::chrono::steady_clock::duration interval,
      Clock clock = [] { return std::chrono::steady_clock::now(); })
      : burst_(std::max<std::size_t>(burst, 1)),
        interval_(interval),
        clock_(std::move(clock)),
        tokens_(burst_),
        refilled_(clock_()) {}

  // Whether this occurrence is written: then the number held back since the
  // last one written.
  std::optional<std::size_t> admit() {
    zv::MutexLock lock(mutex_);
    const auto now = clock_();
    if (interval_.count() > 0 && now > refilled_) {
      const auto earned = (now - refilled_) / interval_;
      if (earned > 0) {
        tokens_ = std::min<std::size_t>(burst_, tokens_ + static_cast<std::size_t>(earned));
        refilled_ = tokens_ == burst_ ? now : refilled_ + earned * interval_;
      }
    }
    if (tokens_ == burst_) refilled_ = now;  // a full bucket earns nothing
    if (tokens_ == 0) {
      ++held_back_;
      return std::nullopt;
    }
    --tokens_;
    const std::size_t held = held_back_;
    held_back_ = 0;
    return held;
  }

 private:
  zv::Mutex mutex_;
  const std::size_t burst_;
  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  std::size_t tokens_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point refilled_ GUARDED_BY(mutex_);
  std::size_t held_back_ GUARDED_BY(mutex_) = 0;
};

// "" or " (3 more held back)", to append to the record that passes.
inline std::string held_back_note(std::size_t held) {
  return held == 0 ? std::string() : " (" + std::to_string(held) + " more held back)";
}

}  // namespace zv::log
