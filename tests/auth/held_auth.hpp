// A sign-in state of the test's own with its lock held while the object
// lives: what a test hands to the operations that take the held guard.
#pragma once

#include <utility>

#include "src/auth/auth.hpp"

namespace zv::test {

struct HeldAuth {
  // The AuthManager's constructor arguments.
  template <class... A>
  explicit HeldAuth(A&&... args) : shared(std::forward<A>(args)...), guard(*shared.try_lock()) {}
  HeldAuth(const HeldAuth&) = delete;
  HeldAuth& operator=(const HeldAuth&) = delete;

  vorlix::auth::AuthManager* operator->() const { return guard.operator->(); }

  vorlix::auth::SharedAuth shared;  // before the guard: the lock outlives it
  vorlix::auth::AuthGuard guard;
};

}  // namespace zv::test
