// How the core's mutable shared objects are kept: each behind an
// asynchronous lock that may be held across co_await, inside a shared
// handle. The shell registers them by type (Builder::manage), commands and
// tasks look them up by type:
//
//   builder.manage(std::make_shared<SharedAuth>(KeycloakConfig{...}));
//   auto auth = app.state<SharedAuth>();
//   {
//     auto locked = co_await auth->lock();
//     std::optional<UserInfo> user = locked->user;   // copy what you need
//   }                                               // lock released here
//
// A code path holds at most one of these locks at a time. A lock inside one
// of the objects (the key-set cache's in AuthManager, auth.hpp) is taken only
// while the object's own is held, after it.
// BrandConfig and CcdClient are read-only and registered without a lock.
//
// Returns in src/state: what can fail gives zv::Result<T> (base/result.hpp),
// branched on by its code; the rest give their value.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/async.hpp"

namespace vorlix::state {

template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Access to the value while the lock is held; releases it when dropped.
  // Only the lock makes one, so an operation that takes a Guard cannot be
  // reached without holding it. Letting go early consumes the guard:
  //
  //   auto locked = co_await shared->lock();
  //   ...
  //   std::move(locked).unlock();   // locked-> after this: an error in the clang tree
  class ZV_CONSUMABLE Guard {
   public:
    Guard(Guard&& other) noexcept
        : guard_(std::move(other.guard_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        guard_ = std::move(other.guard_);
        value_ = std::exchange(other.value_, nullptr);
      }
      return *this;
    }
    ZV_WHILE_HELD T* operator->() const { return value_; }
    ZV_WHILE_HELD T& operator*() const { return *value_; }
    ZV_CONSUMES void unlock() && {
      value_ = nullptr;
      std::move(guard_).unlock();
    }

   private:
    friend class Locked;
    Guard(zv::async::AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}

    zv::async::AsyncMutex::Guard guard_;
    T* value_;
  };

  // Waits (in arrival order) for the lock.
  zv::async::Task<Guard> lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &value_);
  }
  // The lock if it is free now.
  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

 private:
  zv::async::AsyncMutex mutex_;
  T value_;
};

// Each subsystem names its own shared object next to its type: SharedAuth
// (auth/auth.hpp), SharedVpn (vpn/vpn.hpp), SharedTelemetry
// (vpn/network_telemetry.hpp), SharedWanIp (vpn/public_address.hpp).

}  // namespace vorlix::state
