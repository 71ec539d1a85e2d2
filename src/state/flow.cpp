#include "src/state/flow.hpp"

#include <atomic>
#include <cstdint>

#include "base/log.hpp"

namespace vorlix::state {
namespace {

constexpr std::string_view kTarget = "zarn_vorlix_lib::flow";

constexpr std::uint32_t bit(std::size_t i) { return std::uint32_t{1} << i; }

// Rows by current variant (declared order), each a set of accepted
// requested variants.
namespace vpn_ix {
enum : std::size_t {
  disconnected,
  connecting,
  auth_pending,
  connected,
  reconnecting,
  disconnecting,
  error
};
}
constexpr std::uint32_t kVpnTable[] = {
    /* disconnected  */ bit(vpn_ix::disconnected) | bit(vpn_ix::connecting),
    /* connecting    */ bit(vpn_ix::connecting) | bit(vpn_ix::auth_pending) |
        bit(vpn_ix::connected) | bit(vpn_ix::disconnecting),
    /* auth_pending  */ bit(vpn_ix::connecting) | bit(vpn_ix::auth_pending) |
        bit(vpn_ix::disconnecting),
    /* connected     */ bit(vpn_ix::reconnecting) | bit(vpn_ix::disconnecting),
    /* reconnecting  */ bit(vpn_ix::connected) | bit(vpn_ix::disconnecting),
    /* disconnecting */ bit(vpn_ix::disconnected),
    /* error         */ bit(vpn_ix::disconnected),
};

namespace auth_ix {
enum : std::size_t { logged_out, authenticating, authenticated, refreshing, error };
}
constexpr std::uint32_t kAuthTable[] = {
    /* logged_out     */ bit(auth_ix::authenticating),
    /* authenticating */ bit(auth_ix::logged_out) | bit(auth_ix::authenticated) |
        bit(auth_ix::error),
    /* authenticated  */ bit(auth_ix::logged_out) | bit(auth_ix::refreshing),
    /* refreshing     */ bit(auth_ix::authenticated) | bit(auth_ix::logged_out),
    /* error          */ bit(auth_ix::logged_out) | bit(auth_ix::authenticating),
};

namespace pre_ix {
enum : std::size_t { idle, running, ready, failed };
}
constexpr std::uint32_t kPreflightTable[] = {
    /* idle    */ bit(pre_ix::running),
    /* running */ bit(pre_ix::running) | bit(pre_ix::ready) | bit(pre_ix::failed),
    /* ready   */ bit(pre_ix::idle) | bit(pre_ix::running),
    /* failed  */ bit(pre_ix::idle) | bit(pre_ix::running),
};

namespace upd_ix {
enum : std::size_t { idle, checking, available, downloading, ready, applying, error };
}
constexpr std::uint32_t kUpdateTable[] = {
    /* idle        */ bit(upd_ix::checking),
    /* checking    */ bit(upd_ix::idle) | bit(upd_ix::available),
    /* available   */ bit(upd_ix::idle) | bit(upd_ix::downloading),
    /* downloading */ bit(upd_ix::idle) | bit(upd_ix::downloading) | bit(upd_ix::ready),
    /* ready       */ bit(upd_ix::applying) | bit(upd_ix::idle),
    /* applying    */ 0,
    /* error       */ bit(upd_ix::idle),
};

}  // namespace

bool vpn_transition_allowed(const VpnFlowState& from, const VpnFlowState& to) {
  // An error is accepted from every state.
  return to.index() == vpn_ix::error || (kVpnTable[from.index()] & bit(to.index())) != 0;
}

bool auth_transition_allowed(const AuthFlowState& from, const AuthFlowState& to) {
  return (kAuthTable[from.index()] & bit(to.index())) != 0;
}

bool preflight_transition_allowed(const PreflightFlowState& from, const PreflightFlowState& to) {
  return (kPreflightTable[from.index()] & bit(to.index())) != 0;
}

bool update_transition_allowed(const UpdateFlowState& from, const UpdateFlowState& to) {
  return to.index() == upd_ix::error || (kUpdateTable[from.index()] & bit(to.index())) != 0;
}

template <class S>
void FlowOrchestrator::transition(FlowMachine<S>& machine, S next,
                                  bool (*allowed)(const S&, const S&),
                                  std::string_view machine_name, std::string_view event) {
  {
    zv::MutexLock lock(machine.mutex);
    if (!allowed(machine.state, next)) {
      // Written under the lock so that the record shows the state it refused from.
      zv::log::error(kTarget, "[flow] illegal {} transition: {} \xE2\x86\x92 {}", machine_name,
                     diagnostic(machine.state), diagnostic(next));
      return;
    }
    // Queued under the machine's lock, so the queue holds this machine's
    // states in the order they are stored.
    try {
      std::string payload = dump(to_json(next));
      zv::MutexLock queued(queue_mutex_);
      queue_.push_back(Announcement{std::string(event), std::move(payload)});
    } catch (...) {
      // Stored all the same, with nothing to announce.
    }
    machine.state = std::move(next);
  }
  // Sent after the lock is released: a listener may take a snapshot.
  drain();
}

void FlowOrchestrator::drain() const {
  zv::MutexLock lock(queue_mutex_);
  // The thread already sending takes this announcement too.
  if (draining_) return;
  draining_ = true;
  while (!queue_.empty()) {
    Announcement next = std::move(queue_.front());
    queue_.pop_front();
    // Read with the announcement: what was queued before attach() goes nowhere.
    const std::shared_ptr<const Emitter> emit = emit_;
    lock.unlock();
    if (emit) {
      try {
        (*emit)(next.event, std::move(next.payload));
      } catch (...) {
        // A failed emission changes nothing: the state stays stored.
      }
    }
    lock.lock();
  }
  draining_ = false;
}

FlowOrchestrator::FlowOrchestrator() : FlowOrchestrator(Emitter()) {}

FlowOrchestrator::FlowOrchestrator(Emitter emit)
    : emit_(emit ? std::make_shared<const Emitter>(std::move(emit)) : nullptr),
      auth_(AuthFlowState(auth_flow::LoggedOut{})),
      vpn_(VpnFlowState(vpn_flow::Disconnected{})),
      preflight_(PreflightFlowState(preflight_flow::Idle{})),
      update_(UpdateFlowState(update_flow::Idle{})) {}

void FlowOrchestrator::attach(Emitter emit) {
  auto next = emit ? std::make_shared<const Emitter>(std::move(emit)) : nullptr;
  zv::MutexLock lock(queue_mutex_);
  emit_ = std::move(next);
}

void FlowOrchestrator::transition_vpn(VpnFlowState next) {
  transition(vpn_, std::move(next), &vpn_transition_allowed, "vpn", "flow:vpn");
}

void FlowOrchestrator::transition_auth(AuthFlowState next) {
  transition(auth_, std::move(next), &auth_transition_allowed, "auth", "flow:auth");
}

void FlowOrchestrator::transition_preflight(PreflightFlowState next) {
  transition(preflight_, std::move(next), &preflight_transition_allowed, "preflight",
             "flow:preflight");
}

void FlowOrchestrator::transition_update(UpdateFlowState next) {
  transition(update_, std::move(next), &update_transition_allowed, "update", "flow:update");
}

void FlowOrchestrator::emit(std::string_view event, std::string payload) const {
  try {
    zv::MutexLock queued(queue_mutex_);
    queue_.push_back(Announcement{std::string(event), std::move(payload)});
  } catch (...) {
    return;  // dropped, as a failed emission is
  }
  drain();
}

FlowSnapshot FlowOrchestrator::snapshot() const {
  // Always this order, so a snapshot never deadlocks with another snapshot;
  // transitions hold one lock each.
  zv::MutexLock auth_lock(auth_.mutex);
  zv::MutexLock preflight_lock(preflight_.mutex);
  zv::MutexLock vpn_lock(vpn_.mutex);
  zv::MutexLock update_lock(update_.mutex);
  return FlowSnapshot{auth_.state, preflight_.state, vpn_.state, update_.state};
}

namespace flow {

std::shared_ptr<FlowOrchestrator> orchestrator(const zv::shell::AppHandle& app) {
  auto flow = app.state<FlowOrchestrator>();
  if (!flow) throw NotInitialized();
  return flow;
}

void init(const zv::shell::AppHandle& app) {
  auto flow = app.state<FlowOrchestrator>();
  if (!flow) return;
  flow->attach([app](std::string_view event, std::string payload) {
    app.emit_raw(event, std::move(payload));
  });
}

}  // namespace flow

zv::Result<OrderedJson> flow_snapshot(const zv::shell::AppHandle& app) {
  return to_json(flow::orchestrator(app)->snapshot());
}

}  // namespace vorlix::state
