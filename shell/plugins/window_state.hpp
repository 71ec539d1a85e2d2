// Keeps each window's position across runs in ".window-state.json" in the
// application's config folder: restored when the window is created, saved
// when the application ends.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/plugin.hpp"
#include "shell/types.hpp"

namespace zv::shell::plugins {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

std::unique_ptr<Plugin> window_state();

// The file's content: window label to position. A missing or unreadable
// file reads as empty, as does one that is a link or larger than
// kMaxWindowStateSize. Written as a new 0600 file beside the old one and
// renamed over it, never through a link; a failed write is logged at exit.
// A window whose position the display does not report (Wayland) keeps the
// last one stored.
inline constexpr std::size_t kMaxWindowStateSize = 64 * 1024;
using WindowPositions = std::map<std::string, Position>;
WindowPositions read_window_state(const std::filesystem::path& file);
Status write_window_state(const std::filesystem::path& file, const WindowPositions& positions);

}  // namespace zv::shell::plugins
