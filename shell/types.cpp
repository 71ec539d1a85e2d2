/*
 * Decides whether an address belongs to the application's internal origin, and gives window
 * actions and queries their text names. The functions are independent of each other and keep no
 * state.
 */
#include "shell/types.hpp"

namespace zv::shell {

bool is_app_origin(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  const auto rest = url.substr(kAppOrigin.size());
  // "zarn://localhost" must not run on into a longer host, a port or a
  // user name ("zarn://localhost.evil", "zarn://localhost:1", "...@x").
  return rest.empty() || rest.front() == '/';
}

std::string_view to_string(WindowAction action) {
  switch (action) {
    case WindowAction::Show:
      return "show";
    case WindowAction::Hide:
      return "hide";
    case WindowAction::Minimize:
      return "minimize";
    case WindowAction::Unminimize:
      return "unminimize";
    case WindowAction::SetFocus:
      return "set_focus";
    case WindowAction::SetAlwaysOnTop:
      return "set_always_on_top";
    case WindowAction::ClearAlwaysOnTop:
      return "clear_always_on_top";
    case WindowAction::RequestAttentionInformational:
      return "request_attention_informational";
    case WindowAction::RequestAttentionCritical:
      return "request_attention_critical";
    case WindowAction::StartDragging:
      return "start_dragging";
    case WindowAction::ToggleMaximize:
      return "toggle_maximize";
    case WindowAction::Destroy:
      return "destroy";
  }
  // Reached only by a value outside the enumerators, as the switch names each of them. Without a
  // default case, a compiler can warn when a new action is not handled.
  return "unknown";
}

std::string_view to_string(WindowQuery query) {
  switch (query) {
    case WindowQuery::Visible:
      return "is_visible";
    case WindowQuery::Minimized:
      return "is_minimized";
    case WindowQuery::Maximized:
      return "is_maximized";
    case WindowQuery::Focused:
      return "is_focused";
  }
  return "unknown";
}

}  // namespace zv::shell
