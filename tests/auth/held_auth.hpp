// A sign-in state of the test's own with its lock held while the object
// lives: what a test hands to the operations that take the held guard.
#pragma once

#include <memory>
#include <utility>

#include "src/auth/auth.hpp"
#include "src/state/flow.hpp"

namespace zv::test {

struct HeldAuth {
  // The AuthManager's constructor arguments but its orchestrator: one of its
  // own, attached to no application.
  explicit HeldAuth(vorlix::state::KeycloakConfig keycloak, vorlix::auth::AuthOptions options = {})
      : shared(std::move(keycloak), flow, std::move(options)), guard(*shared.try_lock()) {}
  HeldAuth(const HeldAuth&) = delete;
  HeldAuth& operator=(const HeldAuth&) = delete;

  vorlix::auth::AuthManager* operator->() const { return guard.operator->(); }

  std::shared_ptr<vorlix::state::FlowOrchestrator> flow =
      std::make_shared<vorlix::state::FlowOrchestrator>();
  vorlix::auth::SharedAuth shared;  // before the guard: the lock outlives it
  vorlix::auth::AuthGuard guard;
};

}  // namespace zv::test
