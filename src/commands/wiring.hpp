// Joins the subsystems at start-up: fills the store's hooks from the policy and the
// setup step's hooks from the store and the action log. The program calls it once,
// before setup_app; tests that need the joined behaviour call it too.
#pragma once

#include <string>

namespace vornik::commands {

void install_subsystem_hooks(const std::string& version);

}  // namespace vornik::commands
