// Building an application (Builder: backend, plug-ins, managed state, the
// hooks and the command handler) and running it (App), and the two halves
// of one call from the page: Invoke, what the handler is given, and its
// Responder, which answers exactly once.
#include "shell/app.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "shell/app_core.hpp"
#include "shell/backend.hpp"
#include "shell/plugin.hpp"

namespace zv::shell {

// --- Responder ---

struct Responder::State {
  std::string command;
  // May be empty: the call then still counts as answered, but nobody is told.
  std::function<void(CallReply)> deliver;
  // Atomic because the answer may come from one thread while another drops or answers the same
  // call; whoever flips it first gives the one reply.
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, std::function<void(CallReply)> deliver)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

// The source is left without a state, so its destructor has nothing pending and cannot reject the
// call that moved on.
Responder::Responder(Responder&& other) noexcept : state_(std::move(other.state_)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held so far would lose its only responder here, so it is rejected before the new
    // state takes its place.
    if (pending())
      answer({false, fmt::format("Command {} ended without a reply", state_->command)});
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (pending()) answer({false, fmt::format("Command {} ended without a reply", state_->command)});
}

// False for a default-made or moved-from responder as well as for an answered one. Another thread
// may still answer right after this returns true; answer() settles that race.
bool Responder::pending() const { return state_ && !state_->answered.load(); }

void Responder::resolve_raw(std::string json_text) { answer({true, std::move(json_text)}); }

void Responder::reject(std::string error) { answer({false, std::move(error)}); }

void Responder::answer(CallReply reply) {
  // exchange returns the earlier value, so the first caller sees false and goes on, and later ones
  // see true and leave. After resolve_raw, a reject or the destructor therefore changes nothing.
  if (!state_ || state_->answered.exchange(true)) return;
  // This also runs from the destructor and the noexcept move assignment, where an exception that
  // got out of deliver would end the process.
  try {
    if (state_->deliver) state_->deliver(std::move(reply));
  } catch (...) {
  }
}

// --- Invoke ---

Invoke::Invoke(AppHandle app, std::string command, CallBody body, Caller caller,
               Responder responder)
    : app_(std::move(app)),
      command_(std::move(command)),
      body_(std::move(body)),
      caller_(std::move(caller)),
      responder_(std::move(responder)) {}

// AppCore::dispatch_plugin calls this just before the plug-in's on_command. For the application's
// own commands the three stay empty.
void Invoke::set_grants(std::vector<CommandGrant> grants, std::vector<GrantScope> command_scopes,
                        std::optional<GrantScope> global_scope) {
  grants_ = std::move(grants);
  command_scopes_ = std::move(command_scopes);
  global_scope_ = std::move(global_scope);
}

// --- App ---

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
// The application ends on the thread that drops it: the handles' link is
// closed first, and the holds that runtime threads took a moment before
// (an event being queued) are waited for, briefly.
App::~App() {
  // A moved-from App owns nothing and has nothing to wait for.
  if (!core_) return;
  // Closing comes before counting: while the link is open, handles could keep taking new holds and
  // the count might not settle.
  core_->link.close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // A count of 1 means this App is the last owner, so the core is destroyed on this thread when
  // the body ends. The wait polls every millisecond and gives up after two seconds.
  while (core_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

AppHandle App::handle() const { return core_ ? core_->handle() : AppHandle(); }

int App::run(RunEventHandler handler) { return core_ ? core_->run(std::move(handler)) : 1; }

// --- Builder ---

struct Builder::Parts {
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  WindowEventHandler window_handler;
  SetupHook setup_hook;
  InvokeHandler invoke_handler;
};

Builder::Builder(std::unique_ptr<Backend> backend) : parts_(std::make_unique<Parts>()) {
  parts_->backend = std::move(backend);
}

Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // A null plug-in is dropped here because build() and AppCore call through the pointers without
  // checking them.
  if (plugin) parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // emplace leaves an existing entry alone, so a second value of the same type is discarded.
  parts_->states.emplace(type, std::move(value));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}

Result<App> Builder::build(ShellConfig config) {
  // Also the answer to a second build() on the same builder, since the first one took the backend.
  if (!parts_ || !parts_->backend) return err("no window system backend");
  if (config.identifier.empty()) return err("the application has no identifier");
  // Compares each pair once; three windows give 0-1, 0-2 and 1-2. Labels must be unique because
  // windows are looked up, closed and sent events by label alone.
  for (std::size_t i = 0; i < config.windows.size(); ++i)
    for (std::size_t j = i + 1; j < config.windows.size(); ++j)
      if (config.windows[i].label == config.windows[j].label)
        return err(fmt::format("two windows are labelled {}", config.windows[i].label));

  // From here on the builder's parts are used up; the checks above leave it intact for another
  // try.
  auto core = std::make_shared<detail::AppCore>(std::move(parts_->backend), std::move(config));
  // The link is made from the shared pointer, so it can only be set once the core exists, and it
  // must be there before plug-ins receive handles.
  core->link = detail::CoreLink(core);
  // The built-in plug-ins go first: they are set up first, end last, and win in find_plugin if
  // another one has the same name.
  core->plugins.push_back(detail::make_event_plugin(*core));
  core->plugins.push_back(detail::make_window_plugin(*core));
  for (auto& p : parts_->plugins) core->plugins.push_back(std::move(p));
  core->states = std::move(parts_->states);
  core->window_handler = std::move(parts_->window_handler);
  core->setup_hook = std::move(parts_->setup_hook);
  core->invoke_handler = std::move(parts_->invoke_handler);
  // Keeps parts_ non-null, so the setters still work on the builder after a build.
  parts_ = std::make_unique<Parts>();

  auto app = core->handle();
  // Setup runs before the backend is opened and before any window exists. On a failure the core is
  // dropped on return, and later plug-ins are not set up.
  for (auto& p : core->plugins) {
    if (auto st = p->setup(app); !st)
      return err(fmt::format("plug-in {} failed to set up: {}", p->name(), st.error()));
  }
  if (auto st = core->backend->open(); !st) return std::move(st).take_error();
  return App(std::move(core));
}

}  // namespace zv::shell
