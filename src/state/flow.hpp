// The flow orchestrator: the one holder of the four flow machines (VPN,
// sign-in, preflight, update). Every subsystem moves its machine through it;
// each request is checked against the machine's table of legal transitions,
// an accepted state is stored and announced as flow:<machine>, a rejected
// one is logged and has no other effect.
//
//   auto flow = std::make_shared<FlowOrchestrator>();  // one per application
//   builder.manage(flow);                              // handed to the managers too
//   flow::init(app);                                   // first thing in setup
//   flow::orchestrator(app)->transition_vpn(vpn_flow::Connecting{ConnectStep::Resolving});
//   FlowSnapshot s = flow::orchestrator(app)->snapshot();
//
// Every operation is synchronous and callable from any thread. A transition
// holds the machine's own (blocking) lock to check and store, and queues the
// announcement before it lets go; the queue goes out after the lock is
// released, by one thread at a time, so each machine's states are announced
// in the order they were stored whichever threads stored them. A thread that
// finds another one sending leaves its announcement to it and returns at once:
// nothing here ever waits for an emitter, though an announcement may reach
// the emitter after the call that made it has returned.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "shell/app.hpp"
#include "src/state/flow_state.hpp"

namespace vorlix::state {

// One machine's state and the lock it is checked and stored under. (Not a
// member of FlowOrchestrator: clang drops the lock attributes of the members
// of a member template.)
template <class S>
struct FlowMachine {
  explicit FlowMachine(S initial) : state(std::move(initial)) {}
  mutable zv::Mutex mutex;
  S state GUARDED_BY(mutex);
};

class FlowOrchestrator {
 public:
  // Sends one flow event (name, compact JSON payload). It runs on whichever
  // thread is sending the queue, holding no lock of the orchestrator: it may
  // take a snapshot, move any machine or emit (those announcements go out
  // after this one, from the same loop). It must not block on the caller's
  // locks, nor wait for an announcement still queued (its own thread is the
  // one that would send it); failures are the emitter's to drop.
  using Emitter = std::function<void(std::string_view event, std::string payload)>;

  // Without an emitter until attach(): accepted states are stored and
  // announced nowhere.
  FlowOrchestrator();
  explicit FlowOrchestrator(Emitter emit);
  FlowOrchestrator(const FlowOrchestrator&) = delete;
  FlowOrchestrator& operator=(const FlowOrchestrator&) = delete;

  // Announces through `emit` from now on. The orchestrator is made before
  // the application it speaks to, so the setup hook attaches it.
  void attach(Emitter emit);

  // The caller is never told whether the state was accepted.
  void transition_vpn(VpnFlowState next);
  void transition_auth(AuthFlowState next);
  void transition_preflight(PreflightFlowState next);
  void transition_update(UpdateFlowState next);

  // Copies of the four states, taken together.
  FlowSnapshot snapshot() const;

  // Sends any event through the orchestrator's emitter, for code that has
  // no application handle of its own (a failure is dropped). It takes its
  // place in the same queue, behind the announcements made before it.
  void emit(std::string_view event, std::string payload) const;

 private:
  struct Announcement {
    std::string event;
    std::string payload;
  };

  template <class S>
  void transition(FlowMachine<S>& machine, S next, bool (*allowed)(const S&, const S&),
                  std::string_view machine_name, std::string_view event);
  // Sends the queue unless another thread already does.
  void drain() const;

  // Taken after a machine's lock, never before one, and never while emitting.
  mutable zv::Mutex queue_mutex_;
  std::shared_ptr<const Emitter> emit_ GUARDED_BY(queue_mutex_);  // replaced by attach()
  mutable std::deque<Announcement> queue_ GUARDED_BY(queue_mutex_);
  mutable bool draining_ GUARDED_BY(queue_mutex_) = false;
  FlowMachine<AuthFlowState> auth_;
  FlowMachine<VpnFlowState> vpn_;
  FlowMachine<PreflightFlowState> preflight_;
  FlowMachine<UpdateFlowState> update_;
};

// Whether a machine's table admits a move between these variants (by
// variant only; field values never matter).
bool vpn_transition_allowed(const VpnFlowState& from, const VpnFlowState& to);
bool auth_transition_allowed(const AuthFlowState& from, const AuthFlowState& to);
bool preflight_transition_allowed(const PreflightFlowState& from, const PreflightFlowState& to);
bool update_transition_allowed(const UpdateFlowState& from, const UpdateFlowState& to);

namespace flow {

// The text is the one the page has always been answered with.
inline constexpr std::string_view kNotInitialized =
    "FlowOrchestrator not initialized — call flow::init() in setup()";

// Thrown by orchestrator() for an application that manages no orchestrator
// (or is gone): a programming error that ends the command or task that made
// the call (its what() is kNotInitialized).
class NotInitialized : public std::logic_error {
 public:
  NotInitialized() : std::logic_error(std::string(kNotInitialized)) {}
};

// The orchestrator registered with the application (Builder::manage);
// throws NotInitialized when there is none.
std::shared_ptr<FlowOrchestrator> orchestrator(const zv::shell::AppHandle& app);
// Points the application's orchestrator at the application: its events go
// to the application's pages from now on. Nothing for an application that
// has none.
void init(const zv::shell::AppHandle& app);

}  // namespace flow

// The command: the snapshot as {"auth":…,"preflight":…,"vpn":…,"update":…}.
// Throws flow::NotInitialized when the application has no orchestrator.
zv::Result<OrderedJson> flow_snapshot(const zv::shell::AppHandle& app);

}  // namespace vorlix::state
