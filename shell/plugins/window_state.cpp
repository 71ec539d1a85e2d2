#include "shell/plugins/window_state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "shell/app_core.hpp"

namespace zv::shell::plugins {

WindowPositions read_window_state(const std::filesystem::path& file) {
  WindowPositions out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = nlohmann::json::parse(text, nullptr, false);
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
  // Written beside and renamed over, so a crash never leaves half a file.
  const auto tmp = std::filesystem::path(file.string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << to_json_text(doc);
    if (!out.flush()) return err(fmt::format("cannot write {}", tmp.string()));
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return err(fmt::format("cannot replace {}: {}", file.string(), ec.message()));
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
      if (auto p = w->outer_position()) positions_[label] = *p;
    }
    (void)write_window_state(file_, positions_);
  }

 private:
  std::filesystem::path file_;
  WindowPositions positions_;
  std::vector<std::string> labels_;
};

}  // namespace

std::unique_ptr<Plugin> window_state() { return std::make_unique<WindowState>(); }

}  // namespace zv::shell::plugins
