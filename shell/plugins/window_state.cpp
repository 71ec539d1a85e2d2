#include "shell/plugins/window_state.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "platform/private_files.hpp"
#include "shell/app_core.hpp"

namespace zv::shell::plugins {

namespace {

constexpr std::string_view kLog = "zv_shell::window_state";

}  // namespace

WindowPositions read_window_state(const std::filesystem::path& file) {
  WindowPositions out;
  auto text = zv::platform::read_file_bounded(file, kMaxWindowStateSize);
  if (!text) return out;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  auto as_int = [](const nlohmann::json& v) -> std::optional<int> {
    if (!v.is_number_integer()) return std::nullopt;
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(i);
  };
  for (const auto& [label, entry] : doc.items()) {
    if (!entry.is_object() || !entry.contains("x") || !entry.contains("y")) continue;
    auto x = as_int(entry["x"]);
    auto y = as_int(entry["y"]);
    if (x && y) out[label] = Position{*x, *y};
  }
  return out;
}

Status write_window_state(const std::filesystem::path& file, const WindowPositions& positions) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, p] : positions) doc[label] = {{"x", p.x}, {"y", p.y}};
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // What a run that died while writing left (older versions wrote a fixed
  // ".tmp" name, which anyone able to write the folder could have made a
  // link).
  zv::platform::remove_stale_temps(file.parent_path(), file.filename().string(),
                                   {file.filename().string() + ".tmp"});
  // Written beside and renamed over, so a crash never leaves half a file.
  if (auto st = zv::platform::replace_file(file, to_json_text(doc)); !st)
    return err(fmt::format("cannot write {}: {}", file.string(), st.error()));
  return {};
}

namespace {

class WindowState final : public Plugin {
 public:
  std::string_view name() const override { return "window-state"; }

  Status setup(const AppHandle& app) override {
    auto paths = app.paths();
    if (!paths) return std::move(paths).take_error();
    file_ = paths->config_dir / kWindowStateFile;
    positions_ = read_window_state(file_);
    return {};
  }

  void on_window_config(WindowConfig& config) override {
    labels_.push_back(config.label);
    if (auto it = positions_.find(config.label); it != positions_.end())
      config.position = it->second;
  }

  void on_window_event(const Window& window, const WindowEvent& event) override {
    if (event.kind() == WindowEvent::Kind::Moved) positions_[window.label()] = event.position();
  }

  void on_exit(const AppHandle& app) override {
    // Ask the windows on screen; a hidden one keeps where it was last.
    for (const auto& label : labels_) {
      auto w = app.get_window(label);
      if (!w) continue;
      auto visible = w->is_visible();
      if (!visible || !*visible) continue;
      // A display that cannot say where a window is (Wayland) answers an
      // error: the last real position stays.
      if (auto p = w->outer_position()) positions_[label] = *p;
    }
    if (auto st = write_window_state(file_, positions_); !st)
      log::warn(kLog, "[window] the window position was not saved: {}", st.error());
  }

 private:
  std::filesystem::path file_;
  WindowPositions positions_;
  std::vector<std::string> labels_;
};

}  // namespace

std::unique_ptr<Plugin> window_state() { return std::make_unique<WindowState>(); }

}  // namespace zv::shell::plugins
