// Joins monitoring to the terminal sessions: the sampler starts with every SSH tab and
// the per-session caches go with its teardown.
#pragma once

namespace vornik::monitor {

void install_monitor_hooks();

}  // namespace vornik::monitor
