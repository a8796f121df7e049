#include "monitor/hooks.hpp"

#include "monitor/platform.hpp"
#include "monitor/sampler.hpp"
#include "monitor/sysinfo.hpp"
#include "term/hooks.hpp"

namespace vornik::monitor {

void install_monitor_hooks() {
    auto& hooks = term::term_hooks();
    hooks.start_session_metrics = [](const std::string& session_id, std::shared_ptr<ssh::SshConnection> connection) {
        start_metrics_sampler(session_id, std::move(connection));
    };
    hooks.forget_platform = [](std::string_view id) { forget_platform(id); };
    hooks.forget_sysinfo = [](std::string_view id) { forget_sysinfo(id); };
    hooks.forget_metrics = [](std::string_view id) { forget_metrics(id); };
}

}  // namespace vornik::monitor
