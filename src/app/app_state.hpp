// AppState: the one value of shared state. It holds the process-wide registries of
// open things; their element types belong to the subsystems that fill them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "app/cancel_registry.hpp"
#include "app/lock.hpp"
#include "core/json.hpp"
#include "core/notify.hpp"

namespace vornik::term { class TerminalSession; }
namespace vornik::ssh {
class PendingPrompt;
class PendingHostKey;
class Tunnel;
}  // namespace vornik::ssh
namespace vornik::files { class EditWatch; }
namespace vornik::db { struct ConsoleEntry; }
namespace vornik::remotefs {
class TransferControl;
}  // namespace vornik::remotefs

namespace vornik::app {

template <typename V>
using Registry = Guarded<std::map<std::string, V, std::less<>>>;

// The transfer registry's six shared parts: the controls by transfer id, the ids each
// session registered, the keys of the transfers in progress (one file is never moved
// twice at once), the slots taken, the slot limit and the slot wake-up. Each map has
// its own lock; copies share the parts.
struct TransferQueue {
    std::shared_ptr<Registry<std::shared_ptr<remotefs::TransferControl>>> controls =
        std::make_shared<Registry<std::shared_ptr<remotefs::TransferControl>>>();
    std::shared_ptr<Guarded<std::map<std::string, std::vector<std::string>, std::less<>>>> session_transfers =
        std::make_shared<Guarded<std::map<std::string, std::vector<std::string>, std::less<>>>>();
    std::shared_ptr<Guarded<std::set<std::string, std::less<>>>> active_keys =
        std::make_shared<Guarded<std::set<std::string, std::less<>>>>();
    std::shared_ptr<Guarded<std::uint64_t>> running = std::make_shared<Guarded<std::uint64_t>>(0u);
    std::shared_ptr<std::atomic<std::uint64_t>> limit;
    // Wakes every slot waiter: a release and a new limit let each of them look again.
    std::shared_ptr<AsyncNotify> wake = std::make_shared<AsyncNotify>();

    explicit TransferQueue(std::uint64_t initial_limit)
        : limit(std::make_shared<std::atomic<std::uint64_t>>(initial_limit)) {}
};

struct AppState {
    explicit AppState(std::uint64_t initial_transfer_limit) : transfers(initial_transfer_limit) {}

    Registry<std::shared_ptr<term::TerminalSession>> sessions;
    std::shared_ptr<Registry<std::shared_ptr<ssh::PendingPrompt>>> pending_prompts =
        std::make_shared<Registry<std::shared_ptr<ssh::PendingPrompt>>>();
    std::shared_ptr<Registry<std::shared_ptr<ssh::PendingHostKey>>> pending_host_keys =
        std::make_shared<Registry<std::shared_ptr<ssh::PendingHostKey>>>();
    Registry<std::shared_ptr<ssh::Tunnel>> tunnels;
    Registry<std::shared_ptr<db::ConsoleEntry>> databases;  // console id -> open database console
    Registry<std::shared_ptr<files::EditWatch>> edit_watches;
    TransferQueue transfers;
    CancelRegistry cancel_jobs;
    Registry<std::string> session_windows;  // session id -> label of the owning window
};

// The starting transfer limit from the effective settings' `sftpConcurrency`: a
// non-negative integer clamped to 1..8, anything else 4 (the setting's default).
std::uint64_t initial_transfer_limit(const Json& effective_settings);

}  // namespace vornik::app
