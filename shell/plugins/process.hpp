// Gives the page "plugin:process|exit" ({code}) and "plugin:process|restart".
// Both go through the run-event handler like any other exit request.
#pragma once

#include <memory>

#include "shell/plugin.hpp"

namespace zv::shell::plugins {

std::unique_ptr<Plugin> process();

}  // namespace zv::shell::plugins
